/*
 * Shows the listen model on a full-screen terminal and turns keys into scrolling of its event
 * list. start() must succeed before step(), which waits for input, takes in a size change and the
 * pending keys, and redraws when something changed or 200 ms have passed. draw() fills the screen
 * from the top with one running row, so earlier parts take their rows first and the events get
 * what remains. It also leaves behind the page length and the limited scroll offset that the next
 * key presses start from.
 */
#include "listen_view.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace zqndecode {

using namespace zqntools;

namespace {

// A steady clock, so that setting the system time neither holds back nor hurries the redraws.
long long steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ListenView::~ListenView() {
    stop();
}

bool ListenView::start(std::string& error) {
    screen_ = start_screen(stdout, stdin, error);
    if (screen_ == nullptr) {
        return false;
    }
    curs_set(0);
    size_ = new TermSize(STDOUT_FILENO);
    draw();
    return true;
}

// Both pointers are cleared, so a second call does nothing; the destructor relies on this after an
// explicit stop(). endwin() has to run while the screen still exists.
void ListenView::stop() {
    if (screen_ != nullptr) {
        endwin();
        delscreen(screen_);
        screen_ = nullptr;
    }
    delete size_;
    size_ = nullptr;
}

bool ListenView::step(int wait_ms, bool force) {
    if (wait_ms > 0) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        ::poll(&p, 1, wait_ms);  // EINTR or a time-out: the same to the view
    }
    bool changed = size_->changed();
    int key;
    // The screen is in nodelay mode: getch() returns ERR once no key is left, so keys typed
    // quickly are handled together before one redraw.
    while ((key = getch()) != ERR) {
        changed = true;
        switch (key) {
            case 'q':
            case 'Q':
            case 4:  // Ctrl-D
                return false;
            case KEY_PPAGE:
                // Moves a page less one line, so one event stays in sight: 9 for a page of 10. The
                // upper limit is set in draw(), which knows how many events there are.
                scroll_ += page_ > 1 ? page_ - 1 : 1;
                break;
            case KEY_NPAGE:
                scroll_ -= page_ > 1 ? page_ - 1 : 1;
                scroll_ = scroll_ < 0 ? 0 : scroll_;
                break;
            case KEY_END:
                scroll_ = 0;
                break;
            case 12:  // Ctrl-L
                clearok(stdscr, TRUE);
                break;
            default:
                break;
        }
    }
    const long long now = steady_ms();
    if (force || changed || now - last_draw_ms_ >= 200) {
        last_draw_ms_ = now;
        draw();
    }
    return true;
}

void ListenView::draw() {
    int rows, cols;
    getmaxyx(stdscr, rows, cols);
    int row = 0;
    const int bottom = rows - 1;  // the key help
    put_line(row++, clock_text(m_.now_us()) + "  " + title_, cols, A_BOLD);
    if (!status_.empty() && row < bottom) {
        put_line(row++, status_, cols, A_BOLD);
    }
    for (const std::string& l : wrap(m_.host_line(), cols)) {
        // Stops one row earlier than the diagnosis loop does, so a long host line cannot take the
        // last row left for the diagnosis.
        if (row < bottom - 1) {
            put_line(row++, l, cols);
        }
    }
    // The diagnosis whole, before anything else: it says what is wrong.
    const std::string diag = m_.diagnosis_text();
    const bool bad = diag != "-";
    for (const std::string& l : wrap("diagnosis: " + diag, cols)) {
        if (row < bottom) {
            put_line(row++, l, cols, bad ? A_BOLD : A_NORMAL);
        }
    }
    // The table: at least two event lines stay when there is room.
    const auto& mods = m_.modules();
    const int n = int(mods.size());
    // Three rows are the events' heading and two events.
    const int events_min = rows >= 20 ? 3 : 0;
    const int room = bottom - row - events_min - 1;  // less the heading
    if (room > 0) {
        put_line(row++, ListenModel::table_header(), cols, A_UNDERLINE);
        // When the modules do not all fit, one row is given up for the line that names the hidden
        // ones. With room for 15, 15 modules all show, but of 16 only 14 do.
        const int fits = n <= room ? n : room - 1;
        int i = 0;
        auto it = mods.begin();
        for (; i < fits && it != mods.end(); ++i, ++it) {
            put_line(row++, m_.table_row(it->second), cols,
                     m_.row_bad(it->second) ? A_BOLD : A_NORMAL);
        }
        if (it != mods.end()) {
            // Not silently cut: which modules are left out, and how many
            // of them are not well.
            int hidden_bad = 0;
            // The map is ordered by address, so the first and last entries left over are the ends
            // of the hidden range.
            const int first = it->first;
            int last = first;
            for (; it != mods.end(); ++it) {
                hidden_bad += m_.row_bad(it->second);
                last = it->first;
            }
            put_line(row++,
                     "  (modules " + std::to_string(first) + " to " + std::to_string(last) +
                         " not shown: the terminal is too small; " + std::to_string(hidden_bad) +
                         " of them not well)",
                     cols, hidden_bad > 0 ? A_BOLD : A_NORMAL);
        }
        if (n == 0) {
            put_line(row++, "  (no module heard yet)", cols);
        }
    }
    // The newest events, PgUp/PgDn for older ones.
    const int lines = bottom - row - 1;
    if (lines > 0) {
        const auto& ev = m_.events();
        page_ = lines;
        const int most = int(ev.size()) > lines ? int(ev.size()) - lines : 0;
        // Limited at each draw, since the list may have become shorter or the window taller since
        // the key was pressed.
        scroll_ = scroll_ > most ? most : scroll_;
        put_line(row++,
                 "--- events (" +
                     (scroll_ > 0 ? std::to_string(scroll_) + " back; PgDn for the newest"
                                  : std::string("the newest; PgUp for older")) +
                     ") ---",
                 cols, A_REVERSE);
        for (int i = 0; i < lines; ++i) {
            // scroll_ counts back from the newest event. With 50 events, 10 lines and scroll_ 5, k
            // runs from 35 to 44. With 3 events and scroll_ 0 it starts at -7, so blank lines come
            // first and the newest event is still at the bottom.
            const int k = int(ev.size()) - lines - scroll_ + i;
            put_line(row++,
                     k >= 0 ? clock_text(ev[size_t(k)].t_us) + "  " + ev[size_t(k)].text : "",
                     cols);
        }
    }
    // The screen is not erased before drawing, so unused rows are blanked here or they would keep
    // old text.
    while (row < bottom) {
        put_line(row++, "", cols);
    }
    put_line(bottom, "q quit  PgUp/PgDn events  Ctrl-L redraw   listen only: nothing is sent", cols,
             A_REVERSE);
    refresh();
}

}  // namespace zqndecode
