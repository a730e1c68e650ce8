// The processes one run of the command is spread over: this one alone (the
// quibrel command), or the ranks of an MPI job (quibrel-mpi, the same
// main.cpp linked with ProcessesMpi.cpp instead of Processes.cpp). Only
// here does the command know which: main.cpp asks these functions.
//
// In a job every rank reads the same input (rank 0 reads each source and
// hands its bytes to the others), parses and validates it, and runs its own
// part of the resamples (engine::Partition); the engine merges the parts on
// rank 0, which alone prints and writes files. An error the input or the
// options cause is met by every rank alike: rank 0 reports it and all exit
// with its status. Any other failure of one rank (memory, an interrupt, a
// fault) ends the whole job at once.
#ifndef QUIBREL_TOOL_PROCESSES_H
#define QUIBREL_TOOL_PROCESSES_H

#include <string>

#include "Options.h"

namespace quibrel::tool::processes {

// Before anything else in main: joins the job. Ranks but 0 print nothing on
// standard output from then on.
void Start(int *argc, char ***argv);
// Leaves the job; returns status (main's return value).
int Finish(int status);
// Rank 0, or the one process: prints results, reports errors and progress.
bool Leader();
// What the engine splits a run with; nullptr for one process.
engine::Partition *Partition();
// The --threads a run takes: requested, but for 0 (every core) in a job
// whose ranks on this node may run on the same cores (mpirun --bind-to
// none, or oversubscribed), this rank's share of them: else each rank
// would start a thread a core. 0 where the rank's cores are its own.
int Threads(int requested);
// The whole contents of a source (ReadSource: a file, or standard input for
// "-"), read on rank 0 and shared; a failure to read is thrown on every rank.
std::string Read(const std::string &path);
// A failure of this process alone: says so on standard error and, in a
// job, ends every rank with status.
[[noreturn]] void Abort(const std::string &message, int status);

}  // namespace quibrel::tool::processes

#endif
