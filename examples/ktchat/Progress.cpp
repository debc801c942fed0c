/*
 * Reports a transfer's progress on a stream: a bar redrawn in place on a terminal, a few whole
 * lines elsewhere. update takes the bytes done so far, not an increment, and decides whether draw
 * is due. suspend wipes the bar so that other output can use the line, and the next update brings
 * it back. finish ends the report, and calls after it change nothing.
 */
#include "Progress.h"

#include <unistd.h>

#include <cinttypes>

namespace ktchat {

std::string formatBytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // 1536 gives "1.5 KiB". TiB is the last unit, so larger values just grow within it.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

ProgressMeter::ProgressMeter(std::string label, std::uint64_t total, std::FILE* out)
    : label_(std::move(label)),
      total_(total),
      out_(out),
      live_(::isatty(::fileno(out)) == 1),
      started_(Clock::now()),
      lastDraw_(started_) {}

double ProgressMeter::elapsedSeconds() const {
    return std::chrono::duration<double>(Clock::now() - started_).count();
}

void ProgressMeter::update(std::uint64_t done) {
    if (finished_) {
        return;
    }
    if (live_) {
        // A redraw per block would cost more than the transfer.
        const Clock::time_point now = Clock::now();
        // suspend clears drawn_, so the bar returns at the next update instead of waiting out the
        // 100 ms.
        if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) {
            return;
        }
        lastDraw_ = now;
        draw(done, false);
        return;
    }
    // 600 of 1000 bytes gives 600 * 4 / 1000 = 2. Quarter 4 is left to finish, and an empty
    // transfer counts as 4, which also avoids a division by zero.
    const int quarter = total_ == 0 ? 4 : static_cast<int>(done * 4 / total_);
    if (quarter > lastQuarter_ && quarter < 4) {
        lastQuarter_ = quarter;
        draw(done, false);
    }
}

void ProgressMeter::suspend() {
    if (live_ && drawn_ && !finished_) {
        std::fputs("\r\033[K", out_);
        std::fflush(out_);
        // Without this, finish would end a bar that is no longer on the screen with a newline.
        drawn_ = false;
    }
}

void ProgressMeter::finish(bool ok) {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (live_) {
        // After a failure the bar stays where it stopped, and the newline below moves the cursor
        // off it.
        if (ok) {
            draw(total_, true);
        }
        if (drawn_) {
            std::fputc('\n', out_);
        }
        std::fflush(out_);
        return;
    }
    if (ok) {
        draw(total_, true);
    }
}

void ProgressMeter::draw(std::uint64_t done, bool final) {
    drawn_ = true;
    const double seconds = elapsedSeconds();
    // The average since construction, not the speed of the moment.
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const int percent = total_ == 0 ? 100 : static_cast<int>(done * 100 / total_);
    if (!live_) {
        std::fprintf(out_, "%s: %d%% (%s of %s)%s\n", label_.c_str(), percent,
                     formatBytes(static_cast<double>(done)).c_str(),
                     formatBytes(static_cast<double>(total_)).c_str(), final ? ", done" : "");
        std::fflush(out_);
        return;
    }
    const int width = 30;
    // 250 of 1000 bytes fill 250 * 30 / 1000 = 7 of the 30 places. done must not exceed total_, or
    // width - filled goes negative and its cast becomes huge.
    const int filled = total_ == 0 ? width : static_cast<int>(done * width / total_);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '-');
    char eta[32] = "--:--";
    if (rate > 0) {
        // Adding 0.5 rounds to the nearest second; 90 seconds left prints as "1:30". With no rate
        // yet, the dashes stay.
        const long left = static_cast<long>(static_cast<double>(total_ - done) / rate + 0.5);
        std::snprintf(eta, sizeof eta, "%ld:%02ld", left / 60, left % 60);
    }
    // \033[K clears what a longer earlier line left behind.
    std::fprintf(out_, "\r%s [%s] %3d%%  %s/s  ETA %s\033[K", label_.c_str(), bar.c_str(), percent,
                 formatBytes(rate).c_str(), eta);
    std::fflush(out_);
}

}  // namespace ktchat
