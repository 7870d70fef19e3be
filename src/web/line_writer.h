// Whole lines for one descriptor, gathered from many threads and written
// by one background thread in batches, within about a millisecond: a busy
// server pays one write(2) per batch instead of one per line. Lines never
// interleave (one thread writes, each line whole), no thread that puts a
// line waits on a write, and the order of lines put is kept.
#pragma once

#include <memory>
#include <string_view>

namespace web {

class LineWriter {
 public:
  explicit LineWriter(int fd);
  // Writes what is left first.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `lines` (complete lines). Waits only when far too much is
  // waiting already, because the descriptor takes nothing.
  void Put(std::string_view lines);
  // Returns once everything put so far is written (or after two seconds
  // if the descriptor takes nothing).
  void Flush();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

// Flush() for every LineWriter of the process.
void FlushAllLines();

// Makes SIGTERM and SIGINT, where they have their default action, first
// write what every LineWriter has waiting (giving up on a descriptor that
// takes nothing for a second), then end the process as the signal would
// have; a second signal ends it at once. Process-wide and for good: the
// program's start-up asks for it (cmd/process_hooks.cpp), a library never
// does. Starts the writer thread if none runs yet.
void FlushLinesOnStopSignals();

}  // namespace web
