#include "sys/pipe_reader.h"

#include <cstring>

#include "sys/text_pieces.h"

void close_pipe(FILE* stream) {
  if (stream != nullptr) pclose(stream);
}

Pipe_Ptr open_pipe(const std::string& command) {
  // The command writes to our standard output directly; what we printed before it must
  // come out first.
  fflush(stdout);
  return {popen(command.c_str(), "r"), close_pipe};
}

std::string read_pipe_text(const Pipe_Ptr& pipe) {
  std::string text;
  if (!pipe) return text;
  // One byte more than each read, so that the piece always ends in a zero.
  char buffer[100];
  std::memset(buffer, 0, sizeof buffer);
  while (fread(buffer, 1, sizeof buffer - 1, pipe.get()) > 0) {
    text += buffer;
    std::memset(buffer, 0, sizeof buffer);
  }
  return text;
}

std::string read_pipe_trimmed(const Pipe_Ptr& pipe) {
  std::string text = read_pipe_text(pipe);
  return std::string(trimmed(text));
}

std::string run_command_text(const std::string& command) {
  return read_pipe_text(open_pipe(command));
}

std::string run_command_trimmed(const std::string& command) {
  return read_pipe_trimmed(open_pipe(command));
}
