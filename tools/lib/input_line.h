// The live view's input line: editing and history, without a terminal. The
// view maps its keys to Key and shows text() with the cursor at cursor().
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zqntools {

class InputLine {
  public:
    enum class Key {
        Left,
        Right,
        Home,
        End,
        Up,         // older history entry
        Down,       // newer history entry, then the line being typed
        Backspace,  // delete before the cursor
        Delete,     // delete at the cursor
        KillLine,   // clear the line
        KillWord,   // delete the word before the cursor
        Enter,
    };

    explicit InputLine(size_t max_history = 200) : max_history_(max_history) {}

    // The longest line taken; beyond it the whole line is refused.
    static const size_t kMaxLength = 4096;

    // Inserts a printable character at the cursor (others are ignored). A
    // character beyond kMaxLength makes the line too long: take() then
    // refuses it whole.
    void insert(char c);
    // Applies an editing key. True for Enter: the line is complete; take it
    // with take().
    bool key(Key k);
    // The completed line; the input line is empty again. A non-blank line
    // that differs from the newest entry goes into the history. A line too
    // long comes back empty (refused whole, never cut) and too_long() says
    // so until the next take().
    std::string take();
    bool too_long() const { return too_long_; }

    const std::string& text() const { return text_; }
    size_t cursor() const { return cursor_; }
    const std::vector<std::string>& history() const { return history_; }

  private:
    std::string text_;
    size_t cursor_ = 0;
    std::vector<std::string> history_;
    size_t max_history_;
    size_t browse_ = 0;      // history_.size() while not browsing
    std::string draft_;      // the line being typed while browsing
    bool overflow_ = false;  // the line being typed went beyond kMaxLength
    bool too_long_ = false;  // the last take() refused its line
};

}  // namespace zqntools
