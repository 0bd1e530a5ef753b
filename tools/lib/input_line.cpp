/*
 * Keeps one editable line of text with a cursor and a history to step through. insert() and key()
 * change the text in place; once key() returns true, the caller collects the line with take(),
 * which also files it in the history and ends browsing. cursor_ stays between 0 and the text's
 * length. browse_ is the position in the history, with the history's size standing for the line
 * being typed.
 */
#include "input_line.h"

namespace zqntools {

void InputLine::insert(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
        return;
    }
    if (text_.size() >= kMaxLength) {
        // The dropped character leaves a gap that later deletions cannot mend, so the flag stays
        // set until KillLine or take().
        overflow_ = true;
        return;
    }
    text_.insert(cursor_, 1, c);
    ++cursor_;
}

bool InputLine::key(Key k) {
    switch (k) {
        case Key::Left:
            if (cursor_ > 0) {
                --cursor_;
            }
            break;
        case Key::Right:
            if (cursor_ < text_.size()) {
                ++cursor_;
            }
            break;
        case Key::Home:
            cursor_ = 0;
            break;
        case Key::End:
            cursor_ = text_.size();
            break;
        case Key::Up:
            if (browse_ > history_.size()) {
                browse_ = history_.size();
            }
            if (browse_ > 0) {
                // Save the typed line before the first step back, so that Down can restore it.
                // Edits to a recalled entry are lost on the next step.
                if (browse_ == history_.size()) {
                    draft_ = text_;
                }
                --browse_;
                text_ = history_[browse_];
                cursor_ = text_.size();
            }
            break;
        case Key::Down:
            if (browse_ < history_.size()) {
                ++browse_;
                text_ = browse_ == history_.size() ? draft_ : history_[browse_];
                cursor_ = text_.size();
            }
            break;
        case Key::Backspace:
            if (cursor_ > 0) {
                text_.erase(cursor_ - 1, 1);
                --cursor_;
            }
            break;
        case Key::Delete:
            if (cursor_ < text_.size()) {
                text_.erase(cursor_, 1);
            }
            break;
        case Key::KillLine:
            text_.clear();
            cursor_ = 0;
            overflow_ = false;
            break;
        case Key::KillWord: {
            // Passes the spaces before the cursor, then the word before them: at the end of "set
            // 40  " this leaves "set ".
            size_t p = cursor_;
            while (p > 0 && text_[p - 1] == ' ') {
                --p;
            }
            while (p > 0 && text_[p - 1] != ' ') {
                --p;
            }
            text_.erase(p, cursor_ - p);
            cursor_ = p;
            break;
        }
        case Key::Enter:
            return true;
    }
    return false;
}

const size_t InputLine::kMaxLength;

std::string InputLine::take() {
    std::string line = text_;
    text_.clear();
    cursor_ = 0;
    draft_.clear();
    too_long_ = overflow_;
    overflow_ = false;
    if (too_long_) {
        browse_ = history_.size();
        return std::string();
    }
    if (line.find_first_not_of(" \t") != std::string::npos &&
        (history_.empty() || history_.back() != line)) {
        history_.push_back(line);
        // Each call adds at most one entry, so dropping the oldest one restores the limit.
        if (history_.size() > max_history_) {
            history_.erase(history_.begin());
        }
    }
    browse_ = history_.size();
    return line;
}

}  // namespace zqntools
