#include "live_view.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <thread>

#include <curses.h>

#include "record_format.h"
#include "slot_view.h"
#include "stop_request.h"
#include "term_screen.h"

namespace zqnhost {

using namespace zqntools;

namespace {

const size_t kKeptDriverLines = 500;
const size_t kKeptMessages = 50;
// Longer host blocks (help) are shown over the log pane.
const size_t kOverlayLines = 4;

}  // namespace

LiveView::LiveView(Host& h, ViewInfo info) : h_(h), info_(std::move(info)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_errno_ = errno;
        wake_[0] = wake_[1] = -1;
    }
}

LiveView::~LiveView() {
    for (int fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void LiveView::driver_line(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        driver_lines_.push_back(line);
        if (driver_lines_.size() > kKeptDriverLines) {
            driver_lines_.pop_front();
        }
    }
    const char c = 'd';
    ssize_t n = ::write(wake_[1], &c, 1);
    (void)n;  // a full pipe already wakes the view
}

void LiveView::host_text(const std::string& text) {
    std::vector<std::string> lines = split_lines(text);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (lines.size() > kOverlayLines) {
            overlay_ = lines;
        } else {
            for (const std::string& l : lines) {
                messages_.push_back(l);
                if (messages_.size() > kKeptMessages) {
                    messages_.pop_front();
                }
            }
        }
    }
    const char c = 'h';
    ssize_t n = ::write(wake_[1], &c, 1);
    (void)n;
}

void LiveView::command_worker() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return closing_ || !commands_.empty(); });
        if (closing_) {
            return;
        }
        std::string line = commands_.front();
        commands_.pop_front();
        busy_ = true;
        running_ = line;
        lock.unlock();
        bool go_on = run_line(h_, line);
        lock.lock();
        busy_ = false;
        running_.clear();
        if (!go_on) {
            request_stop();
        }
        const char c = 'c';
        ssize_t n = ::write(wake_[1], &c, 1);
        (void)n;
    }
}

void LiveView::handle_key(int key) {
    using K = InputLine::Key;
    switch (key) {
        case KEY_LEFT:
            input_.key(K::Left);
            return;
        case KEY_RIGHT:
            input_.key(K::Right);
            return;
        case KEY_HOME:
        case 1:  // Ctrl-A
            input_.key(K::Home);
            return;
        case KEY_END:
        case 5:  // Ctrl-E
            input_.key(K::End);
            return;
        case KEY_UP:
            input_.key(K::Up);
            return;
        case KEY_DOWN:
            input_.key(K::Down);
            return;
        case KEY_BACKSPACE:
        case 127:
        case 8:
            input_.key(K::Backspace);
            return;
        case KEY_DC:
            input_.key(K::Delete);
            return;
        case 21:  // Ctrl-U
            input_.key(K::KillLine);
            return;
        case 23:  // Ctrl-W
            input_.key(K::KillWord);
            return;
        case 27:  // Esc: close the help
        {
            std::lock_guard<std::mutex> lock(mu_);
            overlay_.clear();
            scroll_ = 0;
            return;
        }
        case KEY_PPAGE:  // the pane a page up (help) or back (driver's lines)
        case KEY_NPAGE: {
            bool help;
            {
                std::lock_guard<std::mutex> lock(mu_);
                help = !overlay_.empty();
            }
            // The help counts from its top, the driver's lines back from
            // the newest.
            const int step = page_ > 1 ? page_ - 1 : 1;
            scroll_ += ((key == KEY_NPAGE) == help) ? step : -step;
            if (scroll_ < 0) {
                scroll_ = 0;
            }
            return;
        }
        case 4:  // Ctrl-D on an empty line: quit
            if (input_.text().empty()) {
                request_stop();
            }
            return;
        case 12:  // Ctrl-L
            clearok(stdscr, TRUE);
            return;
        case '\n':
        case '\r':
        case KEY_ENTER: {
            std::string line = input_.take();
            std::lock_guard<std::mutex> lock(mu_);
            overlay_.clear();
            scroll_ = 0;
            if (line.find_first_not_of(" \t") == std::string::npos) {
                return;
            }
            messages_.push_back("> " + line);
            commands_.push_back(line);
            cv_.notify_one();
            return;
        }
        default:
            if (key >= 0x20 && key < 0x7F) {
                input_.insert(char(key));
            }
            return;
    }
}

void LiveView::draw() {
    int rows, cols;
    getmaxyx(stdscr, rows, cols);
    Board& b = h_.board;
    bool have;
    QXRChargerZQN_Data_t rec;
    unsigned long count;
    double cycle, age, charge;
    std::string diagnosis;
    {
        std::lock_guard<std::mutex> lock(b.mu);
        have = b.have_record;
        rec = b.last;
        count = b.count;
        cycle = b.cycle_s;
        charge = b.charge.delivered_ah();
        diagnosis = b.diagnosis;
        age = std::chrono::duration<double>(std::chrono::steady_clock::now() - b.last_at).count();
    }
    int row = 0;
    // The heading and the record's line whole (up to two lines each).
    auto put_wrapped = [&](const std::string& text, size_t most, attr_t attr) {
        const std::vector<std::string> lines = wrap(text, cols);
        for (size_t i = 0; i < lines.size() && i < most; ++i) {
            put_line(row++, lines[i], cols, attr);
        }
    };
    put_wrapped(info_.title + "  |  " + info_.settings, 2, A_BOLD);
    if (!have) {
        put_wrapped(
            "waiting for the first record (the device switches the modules off and "
            "reads their count first)",
            2, A_NORMAL);
    } else {
        put_wrapped("record #" + std::to_string(count) + " (block " +
                        std::to_string(RECORD_DATA_ID) + ", data id " +
                        std::to_string(rec.data_id) + ")   last record " + fixed(age, 1) +
                        " s ago   cycle " + (cycle > 0 ? fixed(cycle, 1) + " s" : "-") +
                        "   session charge " + fixed(charge, 4) + " Ah",
                    2, A_NORMAL);
    }
    // The diagnosis whole (up to three lines): it says what to do.
    put_wrapped(diagnosis.empty() ? std::string("diagnosis: -") : "diagnosis: " + diagnosis, 3,
                diagnosis.empty() ? A_NORMAL : A_BOLD);
    put_line(row++, "", cols);
    const unsigned n = have ? shown_modules(rec) : 0;
    if (have) {
        put_line(row++, slot_header(), cols, A_UNDERLINE);
        // Room for the table down to four rows above the bottom; when all
        // do not fit, the last row says which are left out.
        const int room = rows - 4 - row;
        const unsigned fits = room <= 0 ? 0 : int(n) <= room ? n : unsigned(room - 1);
        unsigned i = 0;
        for (; i < fits; ++i) {
            const bool bad = slot_state(rec, i) != "ok";
            put_line(row++, slot_row(rec, i), cols, bad ? A_BOLD : A_NORMAL);
        }
        if (i < n && room > 0) {
            // Not silently cut: which modules the terminal has no room for,
            // and whether one of them is not ok.
            unsigned bad = 0;
            for (unsigned k = i; k < n; ++k) {
                bad += slot_state(rec, k) != "ok";
            }
            put_line(row++,
                     "  (modules " + std::to_string(i) + " to " + std::to_string(n - 1) +
                         " not shown: the terminal is too small; " + std::to_string(bad) +
                         " of them not ok)",
                     cols, bad > 0 ? A_BOLD : A_NORMAL);
        }
        if (n == 0) {
            put_line(row++, "  (no module accepted)", cols);
        }
    }
    put_line(row++, "", cols);

    std::vector<std::string> msgs, pane, overlay;
    std::string running;
    {
        std::lock_guard<std::mutex> lock(mu_);
        msgs.assign(messages_.begin(), messages_.end());
        pane.assign(driver_lines_.begin(), driver_lines_.end());
        overlay = overlay_;
        running = running_;
    }
    const int bottom = rows - 1;  // the input line
    const int left = bottom - row;
    int msg_rows = left >= 16 ? 6 : left >= 10 ? 4 : (left > 3 ? 2 : 0);
    int pane_rows = left - msg_rows - 1;
    // The newest messages, wrapped, as many lines of them as fit.
    std::vector<std::string> msg_lines;
    for (size_t k = msgs.size(); k > 0 && int(msg_lines.size()) < msg_rows; --k) {
        std::vector<std::string> w = wrap(msgs[k - 1], cols);
        msg_lines.insert(msg_lines.begin(), w.begin(), w.end());
    }
    for (int i = 0; i < msg_rows; ++i) {
        int k = int(msg_lines.size()) - msg_rows + i;
        put_line(row++, k >= 0 ? msg_lines[size_t(k)] : "", cols);
    }
    if (pane_rows > 0) {
        // PgUp/PgDn move through the pane: the help from its top, the
        // driver's lines back from the newest.
        const int lines = pane_rows - 1;
        page_ = lines;
        const std::vector<std::string>& shown = overlay.empty() ? pane : overlay;
        const int most = int(shown.size()) > lines ? int(shown.size()) - lines : 0;
        if (scroll_ > most) {
            scroll_ = most;
        }
        if (!overlay.empty()) {
            put_line(row++,
                     "--- help (Esc closes" + std::string(most > 0 ? "; PgUp/PgDn" : "") + ") ---",
                     cols, A_REVERSE);
            for (int i = 0; i < lines; ++i) {
                const size_t k = size_t(scroll_ + i);
                put_line(row++, k < overlay.size() ? overlay[k] : "", cols);
            }
        } else {
            put_line(row++,
                     "--- driver's lines (" +
                         (scroll_ > 0 ? std::to_string(scroll_) + " back; PgDn for the newest"
                                      : "the newest; PgUp for older") +
                         "; all in " + info_.log_path + ") ---",
                     cols, A_REVERSE);
            for (int i = 0; i < lines; ++i) {
                int k = int(pane.size()) - lines - scroll_ + i;
                put_line(row++, k >= 0 ? pane[size_t(k)] : "", cols);
            }
        }
    }
    while (row < bottom) {
        put_line(row++, "", cols);
    }
    const std::string prompt = running.empty() ? "> " : "(running: " + running + ") > ";
    std::string text = input_.text();
    const int room = cols - int(prompt.size()) - 1;
    size_t first = 0;
    if (room > 0 && input_.cursor() > size_t(room)) {
        first = input_.cursor() - size_t(room);
    }
    put_line(bottom, prompt + text.substr(first), cols);
    move(bottom, int(prompt.size() + input_.cursor() - first));
    refresh();
}

bool LiveView::run(int in_fd, int out_fd, double seconds, std::string& error) {
    if (wake_errno_ != 0) {
        error = std::string("pipe2 failed: ") + std::strerror(wake_errno_);
        return false;
    }
    std::setlocale(LC_ALL, "");
    FILE* out = ::fdopen(::fcntl(out_fd, F_DUPFD_CLOEXEC, 3), "w");
    FILE* in = ::fdopen(::fcntl(in_fd, F_DUPFD_CLOEXEC, 3), "r");
    if (out == nullptr || in == nullptr) {
        error = std::string("fdopen of the terminal failed: ") + std::strerror(errno);
        return false;
    }
    SCREEN* screen = newterm(nullptr, out, in);
    if (screen == nullptr) {
        error = "the terminal cannot be used (TERM=" +
                std::string(std::getenv("TERM") ? std::getenv("TERM") : "") + ")";
        std::fclose(out);
        std::fclose(in);
        return false;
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
    std::thread worker([this] { command_worker(); });

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(long(seconds * 1000.0));
    auto next_watch = clock::now() + std::chrono::seconds(1);
    TermSize size(out_fd);
    draw();
    while (!stop_requested()) {
        if (seconds > 0 && clock::now() >= deadline) {
            h_.out.note("zqn-host: time limit reached");
            break;
        }
        if (clock::now() >= next_watch) {
            h_.runner.watch_adapter();
            next_watch = clock::now() + std::chrono::seconds(1);
        }
        struct pollfd fds[3] = {{in_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}, {stop_fd(), POLLIN, 0}};
        int r = ::poll(fds, 3, 250);
        if (r < 0 && errno != EINTR) {
            h_.out.note(std::string("zqn-host: poll failed: ") + std::strerror(errno));
            break;
        }
        if (fds[1].revents != 0) {
            char buf[256];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        // SIGWINCH is blocked (it would interrupt the driver's system
        // calls): the size is polled instead.
        size.changed();
        int key;
        while ((key = getch()) != ERR) {
            handle_key(key);
        }
        draw();
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        closing_ = true;
    }
    cv_.notify_all();
    worker.join();
    endwin();
    delscreen(screen);
    std::fclose(out);
    std::fclose(in);
    return true;
}

}  // namespace zqnhost
