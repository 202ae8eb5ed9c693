// Runs a shell command and hands back its standard output as text, trimmed text, a number
// or bytes. The command's exit status is never reported: callers that need it use system().
#ifndef MTD_UPDATE_PIPE_PIPE_READER_H_
#define MTD_UPDATE_PIPE_PIPE_READER_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Shared handle on a command's output stream; the last copy closes it with pclose, which
// waits for the command. An empty handle stands for a command that could not be started and
// reads as a command without output.
using Pipe_Ptr = std::shared_ptr<FILE>;

// The deleter of every Pipe_Ptr.
void close_pipe(FILE* stream);

// Starts `command` through /bin/sh with its standard output readable.
Pipe_Ptr open_pipe(const std::string& command);

// All remaining output, in pieces of up to 99 bytes; a zero byte ends its piece early.
std::string read_pipe_text(Pipe_Ptr pipe);
// read_pipe_text without the white space at both ends.
std::string read_pipe_trimmed(Pipe_Ptr pipe);
// The trimmed output read as "%d" or "%x"; throw the text "format error" when it does not
// begin with a number.
std::int32_t read_pipe_int(Pipe_Ptr pipe);
std::uint32_t read_pipe_hex(Pipe_Ptr pipe);
// One read of up to 4096 bytes appended to `bytes`; true when any came. `pipe` must not be
// empty.
bool read_pipe_chunk(Pipe_Ptr pipe, std::vector<unsigned char>* bytes);
// All remaining output, zero bytes included.
std::vector<unsigned char> read_pipe_bytes(Pipe_Ptr pipe);

std::string run_command_text(const std::string& command);
std::string run_command_trimmed(const std::string& command);
std::vector<unsigned char> run_command_bytes(const std::string& command);

#endif  // MTD_UPDATE_PIPE_PIPE_READER_H_
