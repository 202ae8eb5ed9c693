/*
 * Runs a shell command through popen and reads its output as text, trimmed text, a decimal or hex
 * number, or raw bytes. open_pipe flushes our standard output and wraps the stream in a shared
 * handle whose deleter, pclose, waits for the command to end. Each reader takes that handle by
 * value. The run_command_* functions pass a temporary handle, so the command is closed and waited
 * for before they return.
 */
#include "pipe/pipe_reader.h"

#include <cstring>
#include <locale>

#include <boost/algorithm/string/trim.hpp>

void close_pipe(FILE* stream) {
  if (stream != nullptr) pclose(stream);
}

Pipe_Ptr open_pipe(const std::string& command) {
  // The command writes to our standard output directly; what we printed before it must
  // come out first.
  fflush(stdout);
  // When popen fails the stream is null; close_pipe skips pclose for it, and each reader treats
  // the empty handle as a command without output.
  return {popen(command.c_str(), "r"), close_pipe};
}

std::string read_pipe_text(Pipe_Ptr pipe) {
  std::string text;
  if (!pipe) return text;
  // One byte more than each read, so that the piece always ends in a zero.
  char buffer[100];
  std::memset(buffer, 0, sizeof buffer);
  // Each fread returns up to 99 bytes, and += copies only up to the first zero byte, so a zero
  // cuts off the rest of its own piece. Example: 250 bytes arrive as pieces of 99, 99 and 52.
  while (fread(buffer, 1, sizeof buffer - 1, pipe.get()) > 0) {
    text += buffer;
    std::memset(buffer, 0, sizeof buffer);
  }
  return text;
}

std::string read_pipe_trimmed(Pipe_Ptr pipe) {
  std::string text = read_pipe_text(pipe);
  boost::algorithm::trim(text, std::locale());
  return text;
}

namespace {

template <typename Number>
Number scan_number(Pipe_Ptr pipe, const char* format) {
  Number value = 0;
  // sscanf returns EOF on empty text and 0 when the text does not begin with a number; both cases
  // throw.
  const int converted = std::sscanf(read_pipe_trimmed(std::move(pipe)).c_str(), format, &value);
  if (converted <= 0) throw "format error";
  return value;
}

}  // namespace

std::int32_t read_pipe_int(Pipe_Ptr pipe) { return scan_number<int>(std::move(pipe), "%d"); }

std::uint32_t read_pipe_hex(Pipe_Ptr pipe) {
  return scan_number<unsigned int>(std::move(pipe), "%x");
}

bool read_pipe_chunk(Pipe_Ptr pipe, std::vector<unsigned char>* bytes) {
  unsigned char buffer[4096];
  const std::size_t count = fread(buffer, 1, sizeof buffer, pipe.get());
  bytes->insert(bytes->end(), buffer, buffer + count);
  return count > 0;
}

std::vector<unsigned char> read_pipe_bytes(Pipe_Ptr pipe) {
  std::vector<unsigned char> bytes;
  while (pipe && read_pipe_chunk(pipe, &bytes)) {
  }
  return bytes;
}

std::string run_command_text(const std::string& command) {
  return read_pipe_text(open_pipe(command));
}

std::string run_command_trimmed(const std::string& command) {
  return read_pipe_trimmed(open_pipe(command));
}

std::vector<unsigned char> run_command_bytes(const std::string& command) {
  return read_pipe_bytes(open_pipe(command));
}
