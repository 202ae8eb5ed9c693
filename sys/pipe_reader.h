// Runs a shell command and hands back its standard output as text or trimmed text. The
// command's exit status is never reported: callers that need it use system().
#ifndef MTD_UPDATE_SYS_PIPE_READER_H_
#define MTD_UPDATE_SYS_PIPE_READER_H_

#include <cstdio>
#include <memory>
#include <string>

// The one handle on a command's output stream, which closes it with pclose, which waits for
// the command. An empty handle stands for a command that could not be started and reads as a
// command without output.
using Pipe_Ptr = std::unique_ptr<FILE, void (*)(FILE*)>;

// The deleter of every Pipe_Ptr.
void close_pipe(FILE* stream);

// Starts `command` through /bin/sh with its standard output readable.
Pipe_Ptr open_pipe(const std::string& command);

// All remaining output, in pieces of up to 99 bytes; a zero byte ends its piece early.
std::string read_pipe_text(const Pipe_Ptr& pipe);
// read_pipe_text without the white space at both ends.
std::string read_pipe_trimmed(const Pipe_Ptr& pipe);

std::string run_command_text(const std::string& command);
std::string run_command_trimmed(const std::string& command);

#endif  // MTD_UPDATE_SYS_PIPE_READER_H_
