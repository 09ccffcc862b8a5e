#pragma once
// The model-connector worker: the second instance of `app`, started with the worker flag. It
// reads its configuration line from standard input, serves the loopback endpoint, answers with
// its ready line, then applies the control lines that follow until standard input ends (its
// lifeline), finishes the requests in progress and returns.
#include <cstddef>
#include <string>

#include "base/result.hpp"
#include "desktop/src/agent/model_connector/protocol.hpp"

namespace linvo::app::agent::model_connector {

// One buffered reader over a file descriptor, handed from the configuration read to the control
// reader with whatever it has read beyond the first line.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit LineReader(int fd) : fd_(fd) {}
  // The bytes up to and including the next line feed, or up to the end of input; empty at the
  // end. Errors are the system's texts.
  base::Result<std::string> read_line();
  // True when a whole line is already buffered (read_line then returns without reading).
  bool has_buffered_line() const { return buffered_.find('\n') != std::string::npos; }

 private:
  int fd_;
  std::string buffered_;
  bool eof_ = false;
};

// Reads and parses the first line. Errors: "CONFIG_READ_FAILED:<reason>", "CONFIG_INVALID:<reason>".
base::Result<ConnectorWorkerConfig> connector_worker_read_config(LineReader& reader);

// The worker's whole run on standard input and output. Errors end the worker (exit code 70).
base::Result<void> connector_worker_serve();

}  // namespace linvo::app::agent::model_connector
