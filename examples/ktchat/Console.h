// ktchat's terminal: the lines the user types and the lines shown to them. On a terminal
// (stdin and stdout both) lines are edited with libedit: the usual keys, history on
// Up and Down, Tab completion, and the line being edited kept below whatever arrives.
// Otherwise lines are read as they come, for scripts and tests.
//
// Thread rules: one thread (the one that polls fd()) makes every call; the handler is
// called on it, from readable().
#ifndef KTCHAT_CONSOLE_H
#define KTCHAT_CONSOLE_H

#include <cstdio>
#include <memory>
#include <string>

#include "Completion.h"

struct editline;
struct history;

namespace ktchat {

class Console {
  public:
    class Handler {
      public:
        virtual ~Handler() = default;
        // A whole line was entered (without its line end).
        virtual void onLine(const std::string& line) = 0;
        // While editing: the edit line now reads `line`.
        virtual void onEdit(const std::string& line) = 0;
        // Tab: what to complete the word before the cursor with.
        virtual Completion onComplete(const std::string& beforeCursor) = 0;
        // The input ended (end of file, or Ctrl-D on an empty edit line).
        virtual void onEnd() = 0;
    };

    // Whether lines can be edited here: stdin and stdout are both terminals.
    static bool terminal();

    // prompt may hold colour sequences, each wrapped in '\1'.
    Console(bool editing, const std::string& prompt, Handler& handler);
    // Leaves the terminal as it was found.
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool editing() const { return el_ != nullptr; }
    // The descriptor to poll for input; -1 once the input has ended.
    int fd() const { return ended_ ? -1 : 0; }
    // Reads what is there and calls the handler.
    void readable();

    // A line for stdout (out) or stderr (err), shown above the edit line.
    void out(const std::string& line) { show(stdout, line); }
    void err(const std::string& line) { show(stderr, line); }
    // Within onLine: takes the line just entered off the screen, to be shown otherwise.
    void eraseEntered();
    // Lines written to it reach err(); for writers that take a FILE.
    std::FILE* errStream();

    // Before the process stops (SIGTSTP) and after it continues; after a SIGWINCH.
    void suspend();
    void resume();
    void resized();
    // The edit line goes; what follows is plain output.
    void close();

  private:
    static int readChar(editline* el, wchar_t* out);
    static unsigned char completeKey(editline* el, int ch);
    static const char* promptOf(editline* el);
    static ssize_t writeErr(void* cookie, const char* data, size_t size);

    void readPlain();
    void step();
    void entered(const std::string& line);
    void show(std::FILE* stream, const std::string& line);
    // Clears the rows of the edit line, leaving the cursor at the start of its first row.
    void hideInput();
    int columns() const;
    // Columns text takes on the screen (prompt colour sequences excluded).
    static int width(const std::string& text);
    bool fill(int waitMs);

    Handler& handler_;
    const std::string prompt_;
    const int promptWidth_;
    editline* el_ = nullptr;
    history* history_ = nullptr;
    std::string pending_;  // bytes read and not yet handed to the editor or a line
    bool ended_ = false;
    bool eof_ = false;         // the terminal's input ended inside a key sequence
    bool inputShown_ = false;  // the prompt and edit line are on the screen
    int enteredRows_ = 0;      // rows the line just entered took
    std::FILE* errStream_ = nullptr;
    std::string errPartial_;
};

}  // namespace ktchat

#endif
