#pragma once

#include "host/host_state.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdio>
#include <vector>

namespace vantrel {

// The engine's output: answer and event lines through the stdio stream, payloads straight to
// its descriptor. When the output is a pipe, a large payload is handed to the pipe by reference
// (vmsplice) rather than copied into it; its buffer is then kept untouched until the pipe is
// found empty (the front end has read every byte) and only then drawn in again. Elsewhere, or
// when the pipe refuses, payloads go out with plain write calls. What the reader receives is
// the same either way.
class AnswerOutput {
public:
    explicit AnswerOutput(std::FILE* out);
    ~AnswerOutput();
    AnswerOutput(const AnswerOutput&) = delete;
    AnswerOutput& operator=(const AnswerOutput&) = delete;

    // One JSON line, buffered (flushed by flush() or the next payload).
    void line(const nlohmann::json& object);
    void flush();

    // Flushes the lines, then writes the payload's bytes and takes its buffer over. Write
    // failures (a front end gone) end the payload quietly, as the lines' failures do.
    void payload(Payload bytes);

    // A buffer nobody reads any more, to draw the next payload in (its size and bytes are
    // whatever they were; it may be empty).
    Payload spare();
    // Gives back a buffer that never went out.
    void recycle(Payload bytes);

    // Frees the buffers kept for reuse (when the engine goes idle).
    void release_spares();

private:
    void collect_read_buffers();
    bool splice_bytes(const std::uint8_t* data, std::size_t size, std::size_t& done);
    void write_bytes(const std::uint8_t* data, std::size_t size, std::size_t done);

    std::FILE* out_;
    int fd_;
    bool splice_ = false;                 // the output is a pipe that takes spliced pages
    std::vector<Payload> in_pipe_;        // spliced, perhaps not read yet: never touched
    std::vector<Payload> spares_;         // read: free to draw in
};

}  // namespace vantrel
