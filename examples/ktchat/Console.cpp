#include "Console.h"

#include <histedit.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

namespace ktchat {

namespace {

Console* ownerOf(EditLine* el) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return static_cast<Console*>(data);
}

}  // namespace

bool Console::terminal() {
    return ::isatty(0) == 1 && ::isatty(1) == 1;
}

int Console::width(const std::string& text) {
    int columns = 0;
    bool hidden = false;
    std::mbstate_t state = {};
    for (size_t at = 0; at < text.size();) {
        if (text[at] == '\1') {
            hidden = !hidden;
            ++at;
            continue;
        }
        wchar_t c = 0;
        const size_t n = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            state = std::mbstate_t();
            ++at;
            columns += hidden ? 0 : 1;
            continue;
        }
        at += n;
        const int w = ::wcwidth(c);
        columns += hidden || w < 0 ? 0 : w;
    }
    return columns;
}

Console::Console(bool editing, const std::string& prompt, Handler& handler)
    : handler_(handler), prompt_(prompt), promptWidth_(width(prompt)) {
    if (!editing) {
        return;
    }
    el_ = el_init("ktchat", stdin, stdout, stderr);
    history_ = history_init();
    if (el_ == nullptr || history_ == nullptr) {
        // Without the editor the lines are still read, only not edited.
        if (el_ != nullptr) {
            el_end(el_);
            el_ = nullptr;
        }
        return;
    }
    HistEvent event;
    history(history_, &event, H_SETSIZE, 1000);
    history(history_, &event, H_SETUNIQUE, 1);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, history_);
    el_set(el_, EL_PROMPT_ESC, &Console::promptOf, '\1');
    el_set(el_, EL_GETCFN, &Console::readChar);
    // The wide form keeps the names as given; the narrow one copies them for good.
    el_wset(el_, EL_ADDFN, L"ktchat-complete", L"complete a command, name or file name",
            &Console::completeKey);
    el_set(el_, EL_BIND, "^I", "ktchat-complete", nullptr);
    // The user's own ~/.editrc (or $EDITRC) may bind keys differently.
    el_source(el_, nullptr);
    // One key at a time from now on: el_gets returns after each, so that the loop can
    // show what arrives in between. This also draws the prompt.
    el_set(el_, EL_UNBUFFERED, 1);
    inputShown_ = true;
}

Console::~Console() {
    if (errStream_ != nullptr) {
        std::fclose(errStream_);  // what it still holds goes out through err()
    }
    close();
    if (el_ != nullptr) {
        el_end(el_);
    }
    if (history_ != nullptr) {
        history_end(history_);
    }
}

const char* Console::promptOf(EditLine* el) {
    return ownerOf(el)->prompt_.c_str();
}

int Console::columns() const {
    winsize size = {};
    if (::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void Console::readable() {
    if (ended_) {
        return;
    }
    if (el_ == nullptr) {
        readPlain();
        return;
    }
    if (!fill(0)) {
        ended_ = true;
        close();
        handler_.onEnd();
        return;
    }
    while (!ended_ && !pending_.empty()) {
        step();
    }
}

// Reads what the descriptor holds into pending_, waiting up to waitMs for it; false at
// the end of the input.
bool Console::fill(int waitMs) {
    pollfd in = {0, POLLIN, 0};
    if (::poll(&in, 1, waitMs) <= 0) {
        return true;
    }
    char chunk[4096];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
        return false;
    }
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
}

void Console::readPlain() {
    char chunk[4096];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (n <= 0) {
        ended_ = true;
        if (!pending_.empty()) {
            std::string last;
            last.swap(pending_);
            handler_.onLine(last);
        }
        handler_.onEnd();
        return;
    }
    pending_.append(chunk, static_cast<size_t>(n));
    size_t newline = 0;
    while (!ended_ && (newline = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        handler_.onLine(line);
    }
}

// The editor reads its characters here rather than from the descriptor, so that the loop
// decides when to read, and so that the end of the input is seen as such.
int Console::readChar(EditLine* el, wchar_t* out) {
    Console* self = ownerOf(el);
    for (;;) {
        if (!self->pending_.empty()) {
            std::mbstate_t state = {};
            const size_t n =
                std::mbrtowc(out, self->pending_.data(), self->pending_.size(), &state);
            if (n == static_cast<size_t>(-1)) {
                self->pending_.erase(0, 1);  // not a character here: dropped
                continue;
            }
            if (n != static_cast<size_t>(-2)) {
                self->pending_.erase(0, n == 0 ? 1 : n);
                return 1;
            }
            if (self->pending_.size() >= MB_LEN_MAX) {
                self->pending_.erase(0, 1);
                continue;
            }
        }
        // The rest of a key sequence or character is on its way; a lone Escape is let go
        // after a second, so that what arrives meanwhile is not held up longer.
        const size_t before = self->pending_.size();
        if (!self->fill(1000)) {
            self->eof_ = true;
            *out = L'\0';
            return 0;
        }
        if (self->pending_.size() == before) {
            errno = EAGAIN;
            return -1;
        }
    }
}

void Console::step() {
    int count = 0;
    const char* buffer = el_gets(el_, &count);
    if (eof_) {
        ended_ = true;
        close();
        handler_.onEnd();
        return;
    }
    if (buffer != nullptr && count == 1 && buffer[0] == '\x04') {
        // Ctrl-D on an empty line.
        ended_ = true;
        close();
        handler_.onEnd();
        return;
    }
    if (buffer != nullptr && count > 0 &&
        (buffer[count - 1] == '\n' || buffer[count - 1] == '\r')) {
        entered(std::string(buffer, static_cast<size_t>(count - 1)));
        return;
    }
    const LineInfo* line = el_line(el_);
    handler_.onEdit(std::string(line->buffer, line->lastchar));
}

void Console::entered(const std::string& line) {
    // The editor has moved to a fresh row below the line. Switching unbuffered mode off
    // and on again empties the line and draws the prompt anew once the handler is done.
    const int cols = columns();
    enteredRows_ = (promptWidth_ + width(line)) / cols + 1;
    el_set(el_, EL_UNBUFFERED, 0);
    inputShown_ = false;
    if (!line.empty()) {
        HistEvent event;
        history(history_, &event, H_ENTER, line.c_str());
    }
    handler_.onLine(line);
    if (!ended_ && el_ != nullptr) {
        el_set(el_, EL_UNBUFFERED, 1);
        inputShown_ = true;
    }
    enteredRows_ = 0;
}

void Console::eraseEntered() {
    if (el_ == nullptr || enteredRows_ == 0) {
        return;
    }
    std::fprintf(stdout, "\033[%dA\r\033[J", enteredRows_);
    std::fflush(stdout);
    enteredRows_ = 0;
}

void Console::hideInput() {
    if (!inputShown_) {
        return;
    }
    const LineInfo* line = el_line(el_);
    const int column = promptWidth_ + width(std::string(line->buffer, line->cursor));
    const int above = column / columns();
    std::fputc('\r', stdout);
    if (above > 0) {
        std::fprintf(stdout, "\033[%dA", above);
    }
    std::fputs("\033[J", stdout);
    std::fflush(stdout);
}

void Console::show(std::FILE* stream, const std::string& line) {
    if (el_ == nullptr || !inputShown_) {
        std::fflush(stream == stdout ? stderr : stdout);
        std::fputs(line.c_str(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
        return;
    }
    hideInput();
    std::fputs(line.c_str(), stream);
    // The editor may have turned the terminal's own newline translation off.
    std::fputs("\r\n", stream);
    std::fflush(stream);
    el_set(el_, EL_REFRESH);
}

unsigned char Console::completeKey(EditLine* el, int) {
    Console* self = ownerOf(el);
    const LineInfo* line = el_line(el);
    const Completion c = self->handler_.onComplete(std::string(line->buffer, line->cursor));
    if (!c.insert.empty()) {
        return el_insertstr(el, c.insert.c_str()) == 0 ? CC_REFRESH : CC_REFRESH_BEEP;
    }
    if (c.choices.empty()) {
        return CC_REFRESH_BEEP;
    }
    std::string list;
    for (const std::string& choice : c.choices) {
        list += (list.empty() ? "" : "  ") + choice;
    }
    self->out(list);
    return CC_NORM;
}

ssize_t Console::writeErr(void* cookie, const char* data, size_t size) {
    Console* self = static_cast<Console*>(cookie);
    self->errPartial_.append(data, size);
    size_t newline = 0;
    while ((newline = self->errPartial_.find('\n')) != std::string::npos) {
        const std::string line = self->errPartial_.substr(0, newline);
        self->errPartial_.erase(0, newline + 1);
        self->err(line);
    }
    return static_cast<ssize_t>(size);
}

std::FILE* Console::errStream() {
    if (el_ == nullptr) {
        return stderr;
    }
    if (errStream_ == nullptr) {
        cookie_io_functions_t io = {};
        io.write = &Console::writeErr;
        errStream_ = ::fopencookie(this, "w", io);
        if (errStream_ == nullptr) {
            return stderr;
        }
        std::setvbuf(errStream_, nullptr, _IOLBF, 0);
    }
    return errStream_;
}

void Console::suspend() {
    if (el_ != nullptr && inputShown_) {
        hideInput();
        el_set(el_, EL_PREP_TERM, 0);
    }
}

void Console::resume() {
    if (el_ != nullptr && inputShown_) {
        el_set(el_, EL_PREP_TERM, 1);
        el_set(el_, EL_REFRESH);
    }
}

void Console::resized() {
    if (el_ != nullptr) {
        el_resize(el_);
    }
}

void Console::close() {
    if (el_ != nullptr && inputShown_) {
        hideInput();
        el_set(el_, EL_UNBUFFERED, 0);
        inputShown_ = false;
    }
}

}  // namespace ktchat
