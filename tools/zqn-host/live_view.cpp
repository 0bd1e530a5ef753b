/*
 * Runs a full-screen curses view: record and module table, messages, a pane of driver lines or
 * help, and an input line. The thread in run() does the drawing and key handling, while a worker
 * thread takes typed commands from a queue one by one, so a slow command does not freeze the
 * screen. Text from other threads is stored under mu_ and a byte in the wake pipe makes the poll
 * loop redraw. Leaving with modules on goes through a question that the worker raises and the next
 * key answers.
 */
#include "live_view.h"
#include "thread_name.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <curses.h>

#include "command_parser.h"
#include "diagnosis.h"
#include "record_format.h"
#include "slot_view.h"
#include "view_layout.h"
#include "stop_request.h"
#include "term_screen.h"

namespace zqnhost {

using namespace zqntools;

namespace {

// The oldest line goes when one more comes, so a flood of driver output cannot grow the memory or
// the copy that each draw() makes.
const size_t kKeptDriverLines = 500;
const size_t kKeptMessages = 50;
// Longer host blocks (help) are shown over the log pane.
const size_t kOverlayLines = 4;

}  // namespace

LiveView::LiveView(Host& h, ViewInfo info) : h_(h), info_(std::move(info)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // A constructor has no error to return, so the errno is kept and run() refuses to start
        // with it. With both ends at -1 the wake-up writes merely fail.
        wake_errno_ = errno;
        wake_[0] = wake_[1] = -1;
    }
}

// The pipe lives as long as the object, not just as long as run(), so driver_line() and
// host_text() can still write to it after the view has ended.
LiveView::~LiveView() {
    for (int fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Can be called off the view's thread: it touches only the deque, under mu_, and leaves all curses
// calls to run(). The pipe is non-blocking, so a view that is behind never holds the caller up.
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
        // A block of 4 lines still goes among the messages; one of 5 replaces the overlay and
        // covers the driver's lines until Esc or Enter clears it.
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
    name_this_thread("zqn-commands");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // The predicate is checked under mu_, so a command queued before the wait begins is not
        // missed and a spurious wake-up does no harm.
        cv_.wait(lock, [this] { return closing_ || !commands_.empty(); });
        // Closing is looked at before the queue, so commands still waiting when the view ends are
        // dropped, not run.
        if (closing_) {
            return;
        }
        std::string line = commands_.front();
        commands_.pop_front();
        // Leaving is decided when its turn comes: a command typed before it
        // may just have switched the modules on.
        lock.unlock();
        // Called without mu_, because may_leave() locks it itself and a std::mutex cannot be
        // locked twice by one thread.
        const bool go = may_leave(line);
        lock.lock();
        // The quit is used up here. The byte wakes the view to show the question, and handle_key()
        // queues a new command if the answer is to leave.
        if (!go) {
            const char c = 'q';
            ssize_t n = ::write(wake_[1], &c, 1);
            (void)n;
            continue;
        }
        busy_ = true;
        running_ = line;
        running_since_ = std::chrono::steady_clock::now();
        // Taken before the command starts, so that busy_text() can be given the point in the watch
        // from which this command ran.
        running_mark_ = h_.watch != nullptr ? h_.watch->mark() : 0;
        // The command runs without the lock: the view goes on drawing and taking keys, and
        // host_text(), which needs mu_, can be called meanwhile.
        lock.unlock();
        bool go_on = run_line(h_, line);
        lock.lock();
        busy_ = false;
        running_.clear();
        // False from run_line means leave. The stop request ends the loop in run(), which then
        // sets closing_ and joins this thread.
        if (!go_on) {
            request_stop();
        }
        const char c = 'c';
        ssize_t n = ::write(wake_[1], &c, 1);
        (void)n;
    }
}

// Lets through every line except an unforced quit while modules are still on; a line that does not
// parse goes on to run_line like the others. For that quit it stores the question in confirm_ and
// returns false, without waiting for the answer, so the worker is free for what the answer queues.
bool LiveView::may_leave(const std::string& line) {
    ParseResult p = parse_command(line);
    if (!p.ok || p.cmd.kind != CommandKind::Quit || p.cmd.force) {
        return true;
    }
    const std::string on = still_on_text(switched_on(h_));
    if (on.empty()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The whole question with the results (wrapped), its short form on the
    // busy line.
    messages_.push_back("zqn-host: " + on +
                        ": y leaves them on, o switches them off and leaves, any other key stays");
    confirm_ = "leave with modules on? y: leave, o: off first, other key: stay";
    return false;
}

void LiveView::handle_key(int key) {
    using K = InputLine::Key;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Looked at before the switch, so whatever key comes next is the answer, arrows and Enter
        // included, and none of it reaches the input line. The block ends the lock before the
        // switch, where several cases take mu_ again.
        if (!confirm_.empty()) {
            // The answer to "leave with modules on?".
            confirm_.clear();
            if (key == 'y' || key == 'Y') {
                messages_.push_back("> quit! (modules left switched on)");
                commands_.push_back("quit!");
            } else if (key == 'o' || key == 'O') {
                messages_.push_back("> off, then quit");
                // The queue is worked from the front by one thread, so off has returned before
                // quit! is taken.
                commands_.push_back("off");
                commands_.push_back("quit!");
            } else {
                messages_.push_back("zqn-host: not leaving");
                return;
            }
            cv_.notify_one();
            return;
        }
    }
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
            // PgDn in the help gives true == true and adds; PgDn in the driver's lines gives true
            // == false and subtracts, towards the newest. PgUp is the reverse in both. Only the
            // lower end is held here, as draw() knows how many lines there are.
            scroll_ += ((key == KEY_NPAGE) == help) ? step : -step;
            if (scroll_ < 0) {
                scroll_ = 0;
            }
            return;
        }
        case 4:  // Ctrl-D on an empty line: quit (asked first with modules on)
            if (input_.text().empty()) {
                std::lock_guard<std::mutex> lock(mu_);
                messages_.push_back("> quit (Ctrl-D)");
                // Queued as a plain quit instead of stopping at once, so earlier commands run
                // first and may_leave() gets to ask. With text on the line the key does nothing.
                commands_.push_back("quit");
                cv_.notify_one();
            }
            return;
        case 12:  // Ctrl-L
            // Makes the next refresh() repaint the whole terminal, which clears away anything
            // another program wrote over it.
            clearok(stdscr, TRUE);
            return;
        case '\n':
        case '\r':
        case KEY_ENTER: {
            // input_ is used on the view's thread only, in handle_key() and draw(), so it needs no
            // lock.
            std::string line = input_.take();
            std::lock_guard<std::mutex> lock(mu_);
            overlay_.clear();
            scroll_ = 0;
            if (input_.too_long()) {
                messages_.push_back("error: line too long: ignored");
                return;
            }
            if (line.find_first_not_of(" \t") == std::string::npos) {
                return;
            }
            messages_.push_back("> " + line);
            commands_.push_back(line);
            cv_.notify_one();
            return;
        }
        default:
            // Printable ASCII only: other control characters, bytes from 0x80 up and curses key
            // codes not handled above are ignored.
            if (key >= 0x20 && key < 0x7F) {
                input_.insert(char(key));
            }
            return;
    }
}

// Copies the shared state under the board's lock and then under mu_, one after the other, and does
// the wrapping and curses output with neither held, so a slow terminal does not stall the threads
// that supply the data. The screen is not erased first; rows without content are written as empty
// lines instead.
void LiveView::draw() {
    int rows, cols;
    getmaxyx(stdscr, rows, cols);
    Board& b = h_.board;
    bool have;
    QXRChargerZQN_Data_t rec;
    unsigned long count;
    double cycle, age, charge;
    std::string diagnosis;
    SlotExtra extra[QXR_MAX_MODULES];
    {
        std::lock_guard<std::mutex> lock(b.mu);
        have = b.have_record;
        rec = b.last;
        count = b.count;
        cycle = b.cycle_s;
        charge = b.charge.delivered_ah();
        diagnosis = b.diagnosis;
        const auto now = std::chrono::steady_clock::now();
        age = std::chrono::duration<double>(now - b.last_at).count();
        for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
            if (b.answered[i]) {
                extra[i].reading_age =
                    std::chrono::duration<double>(now - b.answered_at[i]).count();
            }
        }
    }
    if (h_.watch != nullptr) {
        for (unsigned i = 0; i < QXR_MAX_MODULES; ++i) {
            extra[i].have_setpoint =
                h_.watch->setpoint_of(i, extra[i].set_volts, extra[i].set_amps);
        }
    }
    std::vector<std::string> msgs, pane, overlay;
    std::string running, confirm;
    double busy_for = 0.0;
    unsigned long mark = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        msgs.assign(messages_.begin(), messages_.end());
        pane.assign(driver_lines_.begin(), driver_lines_.end());
        overlay = overlay_;
        running = running_;
        confirm = confirm_;
        mark = running_mark_;
        busy_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - running_since_)
                       .count();
    }
    const std::vector<std::string> heading = wrap(info_.title + "  |  " + info_.settings, cols);
    const std::vector<std::string> record =
        have ? wrap("record #" + std::to_string(count) + " (data id " +
                        std::to_string(RECORD_DATA_ID) + ", device id " +
                        std::to_string(rec.data_id) + ")   last record " + fixed(age, 1) +
                        " s ago   cycle " + (cycle > 0 ? fixed(cycle, 1) + " s" : "-") +
                        "   session charge " + fixed(charge, 4) + " Ah",
                    cols)
             : wrap(
                   "waiting for the first record (the device switches the modules off and "
                   "reads their count first)",
                   cols);
    const std::vector<std::string> diag =
        wrap(diagnosis.empty() ? std::string("diagnosis: -") : "diagnosis: " + diagnosis, cols);
    // Zero without a record, so the loops over modules below do not look at rec before there is
    // one.
    const unsigned n = have ? shown_modules(rec) : 0;
    const unsigned columns = slot_columns_for(cols);
    LayoutNeeds needs;
    needs.heading = int(heading.size());
    needs.record = int(record.size());
    needs.diagnosis = int(diag.size());
    needs.table = have;
    needs.modules = int(n == 0 ? 1 : n);  // "(no module accepted)" takes the row
    needs.columns_hidden = columns != ALL_SLOT_COLUMNS;
    // Which modules and columns are left out: not silently cut. Its room is
    // taken for the longest it can be.
    auto hint_text = [&](unsigned first_hidden) {
        std::string hint;
        if (first_hidden < n) {
            unsigned bad = 0;
            for (unsigned k = first_hidden; k < n; ++k) {
                bad += slot_state(rec, k) != "ok";
            }
            hint = (n - first_hidden == 1
                        ? "module " + std::to_string(first_hidden)
                        : "modules " + std::to_string(first_hidden) + "-" + std::to_string(n - 1)) +
                   " hidden" + (bad > 0 ? " (" + std::to_string(bad) + " not ok)" : "");
        }
        if (columns != ALL_SLOT_COLUMNS) {
            hint +=
                (hint.empty() ? "columns " : "; columns ") + hidden_columns(columns) + " hidden";
        }
        return wrap("  " + hint + ": enlarge the window", cols);
    };
    // Measured before share_rows(), because the number of modules hidden depends on the table rows
    // that call hands out. The real text is made later from the first module left out.
    needs.hint = int(hint_text(n > 10 ? 10 : 0).size());
    const Layout l = share_rows(rows, needs);

    int row = 0;
    for (int i = 0; i < l.heading; ++i) {
        put_line(row++, heading[size_t(i)], cols, A_BOLD);
    }
    for (int i = 0; i < l.record; ++i) {
        put_line(row++, record[size_t(i)], cols);
    }
    for (int i = 0; i < l.diagnosis; ++i) {
        put_line(row++, size_t(i) < diag.size() ? diag[size_t(i)] : "", cols,
                 diagnosis.empty() ? A_NORMAL : A_BOLD);
    }
    for (int i = 0; i < l.gap_after_diagnosis; ++i) {
        put_line(row++, "", cols);
    }
    if (l.table_header != 0) {
        put_line(row++, slot_header(columns), cols, A_UNDERLINE);
        // Declared outside the loop because it afterwards names the first hidden module: with 12
        // modules and 8 table rows it ends at 8 and the hint says modules 8-11.
        unsigned i = 0;
        for (; int(i) < l.table_rows && i < n; ++i) {
            const bool bad = slot_state(rec, i) != "ok";
            put_line(row++, slot_row(rec, i, extra[i], columns), cols, bad ? A_BOLD : A_NORMAL);
        }
        if (n == 0 && l.table_rows > 0) {
            put_line(row++, "  (no module accepted)", cols);
        }
        if (l.table_hint != 0) {
            const std::vector<std::string> hint = hint_text(i);
            for (int k = 0; k < l.table_hint; ++k) {
                put_line(row++, size_t(k) < hint.size() ? hint[size_t(k)] : "", cols,
                         i < n ? A_BOLD : A_NORMAL);
            }
        }
    }
    for (int i = 0; i < l.gap_after_table; ++i) {
        put_line(row++, "", cols);
    }
    // The newest messages, wrapped, as many lines of them as fit.
    std::vector<std::string> msg_lines;
    // Goes back from the newest message and stops once enough lines are there. The last one added
    // may bring too many: with 7 lines for 5 rows, k below starts at 2 and the two oldest are left
    // out.
    for (size_t k = msgs.size(); k > 0 && int(msg_lines.size()) < l.messages; --k) {
        std::vector<std::string> w = wrap(msgs[k - 1], cols);
        msg_lines.insert(msg_lines.begin(), w.begin(), w.end());
    }
    for (int i = 0; i < l.messages; ++i) {
        int k = int(msg_lines.size()) - l.messages + i;
        put_line(row++, k >= 0 ? msg_lines[size_t(k)] : "", cols);
    }
    if (l.pane > 0) {
        // PgUp/PgDn move through the pane: the help from its top, the
        // driver's lines back from the newest.
        const int lines = l.pane - 1;
        page_ = lines;
        const std::vector<std::string>& shown = overlay.empty() ? pane : overlay;
        const int most = int(shown.size()) > lines ? int(shown.size()) - lines : 0;
        // Checked at each draw, since a resize or a change between help and driver's lines alters
        // the limit: 30 lines in a pane showing 10 allow 20 at most.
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
                // Counts from the end: 100 lines, 10 rows and 3 back show 87 to 96. With only 4
                // lines k starts at -6, so six blank rows come first and the newest stays at the
                // bottom.
                int k = int(pane.size()) - lines - scroll_ + i;
                put_line(row++, k >= 0 ? pane[size_t(k)] : "", cols);
            }
        }
    }
    const int bottom = rows - 1;  // the input line
    // Fills up to the busy line, so that it sits directly above the input line whatever the layout
    // left over.
    while (row < bottom - l.busy) {
        put_line(row++, "", cols);
    }
    if (l.busy != 0 && row < bottom) {
        // What a command waits for, or the question before leaving.
        std::string busy = confirm;
        if (busy.empty() && !running.empty()) {
            busy = busy_text(h_, running, busy_for, mark);
        }
        put_line(row++, busy.empty() ? "" : "... " + busy, cols, A_BOLD);
    }
    const std::string prompt = running.empty() ? "> " : "(running: " + running + ") > ";
    std::string text = input_.text();
    const int room = cols - int(prompt.size()) - 1;
    size_t first = 0;
    // Scrolls a long line sideways to keep the cursor visible: with 80 columns and the prompt "> "
    // room is 77, so a cursor at 100 gives first 23 and lands in column 79, the last one.
    if (room > 0 && input_.cursor() > size_t(room)) {
        first = input_.cursor() - size_t(room);
    }
    put_line(bottom, prompt + text.substr(first), cols);
    move(bottom, int(prompt.size() + input_.cursor() - first));
    refresh();
}

namespace {

// A stdio stream on a copy of `fd` (closed with the stream), or nullptr with
// `error` naming the call that failed.
FILE* stream_on_copy(int fd, const char* mode, const char* what, std::string& error) {
    // A copy, so that fclose later closes only this one and the caller's descriptor stays open.
    // The 3 keeps it clear of the standard descriptors.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        error = std::string("fcntl(F_DUPFD_CLOEXEC) of the terminal's ") + what +
                " failed: " + std::strerror(errno);
        return nullptr;
    }
    FILE* f = ::fdopen(copy, mode);
    if (f == nullptr) {
        // Saved before close, which may change errno.
        const int e = errno;
        ::close(copy);
        error = std::string("fdopen of the terminal's ") + what + " failed: " + std::strerror(e);
    }
    return f;
}

}  // namespace

// False means the view never started and error says why. Once the screen is up it returns true for
// every ending, and a poll failure is only noted through h_.out.
bool LiveView::run(int in_fd, int out_fd, double seconds, std::string& error) {
    if (wake_errno_ != 0) {
        error = std::string("pipe2 failed: ") + std::strerror(wake_errno_);
        return false;
    }
    FILE* out = stream_on_copy(out_fd, "w", "output", error);
    if (out == nullptr) {
        return false;
    }
    FILE* in = stream_on_copy(in_fd, "r", "input", error);
    if (in == nullptr) {
        std::fclose(out);
        return false;
    }
    SCREEN* screen = start_screen(out, in, error);
    if (screen == nullptr) {
        std::fclose(out);
        std::fclose(in);
        return false;
    }
    std::thread worker([this] { command_worker(); });

    using clock = std::chrono::steady_clock;
    // With seconds at 0 this is already past, which is why the loop tests seconds > 0 first.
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
        // The timeout gives a redraw about four times a second even when nothing happens, so the
        // ages shown keep counting and a new window size is picked up.
        int r = ::poll(fds, 3, 250);
        // After EINTR the loop carries on safely: fds is built anew each round, so revents is
        // still 0.
        if (r < 0 && errno != EINTR) {
            h_.out.note(std::string("zqn-host: poll failed: ") + std::strerror(errno));
            break;
        }
        if (fds[1].revents != 0) {
            char buf[256];
            // Emptied completely, so that many wake-ups lead to one redraw.
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        // SIGWINCH is blocked (it would interrupt the driver's system
        // calls): the size is polled instead.
        size.changed();
        int key;
        // Reads until curses has no more: one wake-up of poll can stand for several keys, and keys
        // curses has already buffered would not wake it again.
        while ((key = getch()) != ERR) {
            handle_key(key);
        }
        draw();
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under mu_, so the worker cannot miss it between its check and its wait.
        closing_ = true;
    }
    cv_.notify_all();
    // Waits for a command still running to finish. The worker uses this object's members, and a
    // std::thread destroyed while joinable ends the program.
    worker.join();
    // The terminal is restored first and the streams closed last, because the screen uses both of
    // them.
    endwin();
    delscreen(screen);
    std::fclose(out);
    std::fclose(in);
    return true;
}

}  // namespace zqnhost
