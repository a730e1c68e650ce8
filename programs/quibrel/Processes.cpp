// One process: the plain quibrel command (see Processes.h).
#include "Processes.h"

#include <cstdlib>
#include <iostream>

#include "Readers.h"

namespace quibrel::tool::processes {

void Start(int *, char ***) {}
int Finish(int status) { return status; }
bool Leader() { return true; }
engine::Partition *Partition() { return nullptr; }
int Threads(int requested) { return requested; }
std::string Read(const std::string &path) { return ReadSource(path); }

// The message is flushed to standard error first; std::exit then runs the exit handlers and
// flushes the C streams, but it unwinds no stack, so destructors of the callers' local objects do
// not run.
void Abort(const std::string &message, int status) {
  std::cerr << "quibrel: " << message << '\n' << std::flush;
  std::exit(status);
}

}  // namespace quibrel::tool::processes
