// Where the command's results go when --output or --plot names a place: a
// regular file is written whole or not at all (a temporary file beside it,
// renamed over it); pipes, devices and the standard streams are written
// straight through, as a temporary file cannot be renamed over them. A
// symbolic link is followed: its target is written and the link kept.
#ifndef QUIBREL_TOOL_OUTPUT_H
#define QUIBREL_TOOL_OUTPUT_H

#include <string>
#include <vector>

namespace quibrel::tool {

// Why option's path may not be written, or "" when it may: it names one of
// inputs (the same file by device and inode, through links or hard links).
// "-" among inputs (standard input) is no file and is passed over.
std::string OutputConflict(const char *option, const std::string &path, const std::vector<std::string> &inputs);

// Why path is no name for an SVG plot, or "": a regular file's name must
// end in .svg (any case); pipes, devices and the standard streams take any.
std::string PlotNameProblem(const std::string &path);

// Writes contents to path as above ("-" is standard output); an error,
// naming path and the system's reason, is thrown as InputError. While a
// regular file is replaced, SIGINT and SIGTERM wait until it is whole.
void WriteOutput(const std::string &path, const std::string &contents);

}  // namespace quibrel::tool

#endif
