// Progress of a transfer on stderr: a live bar (percent, rate, time left) on a terminal,
// otherwise a plain line at each quarter.
#ifndef KTCHAT_PROGRESS_H
#define KTCHAT_PROGRESS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "EventQueue.h"

namespace ktchat {

// "5.0 MiB", "812 KiB", "17 B".
std::string formatBytes(double bytes);

class ProgressMeter {
  public:
    ProgressMeter(std::string label, std::uint64_t total, std::FILE* out = stderr);
    void update(std::uint64_t done);
    // Takes a live bar off its line so that other output can be written; the next update
    // draws it again.
    void suspend();
    // Ends the bar's line; ok says whether the transfer completed.
    void finish(bool ok);
    double elapsedSeconds() const;

  private:
    void draw(std::uint64_t done, bool final);

    const std::string label_;
    const std::uint64_t total_;
    std::FILE* const out_;
    const bool live_;
    const Clock::time_point started_;
    Clock::time_point lastDraw_;
    int lastQuarter_ = 0;
    bool drawn_ = false;
    bool finished_ = false;
};

}  // namespace ktchat

#endif
