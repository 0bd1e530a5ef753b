/*
 * Draws UTF-8 text on an ncurses screen, measuring it in terminal columns instead of bytes. One
 * function does the measuring, and both the line drawing and the wrapping cut their text through
 * it. It decodes by the locale set when the screen is started, so the screen must come first. The
 * size follower's change check also acts on the current ncurses screen.
 */
#include "term_screen.h"

#include <sys/ioctl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace zqntools {

SCREEN* start_screen(FILE* out, FILE* in, std::string& error) {
    // Must come before newterm: ncurses and the mbrtowc in fit() both take the character encoding
    // from the locale.
    std::setlocale(LC_ALL, "");
    SCREEN* screen = newterm(nullptr, out, in);
    if (screen == nullptr) {
        const char* term = std::getenv("TERM");
        error = "the terminal cannot be used (TERM=" + std::string(term ? term : "") + ")";
        return nullptr;
    }
    set_term(screen);
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    // PgUp/PgDn as VT220-style terminals send them, also where the terminal
    // description leaves them out (screen's, tmux's default).
    if (key_defined("\033[5~") == 0) {
        define_key("\033[5~", KEY_PPAGE);
    }
    if (key_defined("\033[6~") == 0) {
        define_key("\033[6~", KEY_NPAGE);
    }
    nodelay(stdscr, TRUE);
    return screen;
}

std::string fit(const std::string& text, int cols) {
    std::mbstate_t st{};
    size_t pos = 0;
    int used = 0;
    while (pos < text.size()) {
        wchar_t wc;
        size_t n = std::mbrtowc(&wc, text.data() + pos, text.size() - pos, &st);
        // An invalid or cut-off sequence ends the head here, as its width cannot be known.
        if (n == size_t(-1) || n == size_t(-2)) {
            break;
        }
        // mbrtowc returns 0 for a NUL character; without the step of one byte the loop would stay
        // on it.
        if (n == 0) {
            n = 1;
        }
        int w = wcwidth(wc);
        if (w < 0) {
            w = 1;
        }
        if (used + w > cols) {
            break;
        }
        used += w;
        pos += n;
    }
    return text.substr(0, pos);
}

void put_line(int row, const std::string& text, int cols, attr_t attr) {
    move(row, 0);
    clrtoeol();
    if (attr != A_NORMAL) {
        attron(attr);
    }
    std::string t = fit(text, cols);
    addnstr(t.c_str(), int(t.size()));
    if (attr != A_NORMAL) {
        attroff(attr);
    }
}

std::vector<std::string> wrap(const std::string& text, int cols) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size() && cols > 0) {
        std::string part = fit(text.substr(pos), cols);
        // Nothing fitted, for example a wide character in one column. Without this break pos would
        // not advance and the loop would not end.
        if (part.empty()) {
            break;
        }
        // Only a line with text after it is moved back to a space. "hello brave world" at 13
        // columns gives "hello brave w"; its last space, at 11, is past the middle (6), so the
        // line ends after it and "world" follows.
        if (pos + part.size() < text.size()) {
            size_t space = part.rfind(' ');
            if (space != std::string::npos && space > part.size() / 2) {
                part.resize(space + 1);
            }
        }
        out.push_back(part);
        pos += part.size();
    }
    if (out.empty()) {
        out.push_back("");
    }
    return out;
}

// An empty line in the middle is kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::string fixed(double v, int digits) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

TermSize::TermSize(int fd) : fd_(fd) {
    struct winsize ws {};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0) {
        rows_ = ws.ws_row;
        cols_ = ws.ws_col;
    }
}

bool TermSize::changed() {
    struct winsize ws {};
    // A size that cannot be read counts as unchanged, so the last known one stays.
    if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0 || (ws.ws_row == rows_ && ws.ws_col == cols_)) {
        return false;
    }
    rows_ = ws.ws_row;
    cols_ = ws.ws_col;
    resizeterm(ws.ws_row, ws.ws_col);
    clear();
    return true;
}

}  // namespace zqntools
