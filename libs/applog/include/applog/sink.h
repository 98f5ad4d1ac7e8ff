#pragma once

#include <string_view>

namespace applog {

// Where finished lines go. A sink gets one whole line, its end-of-line byte
// included, hands it on in one write and reports nothing: a failing sink
// loses the line and nothing else.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Standard output, unbuffered: one write(2) per line.
class StdoutSink final : public Sink {
 public:
  void WriteLine(std::string_view line) override;
};

}  // namespace applog
