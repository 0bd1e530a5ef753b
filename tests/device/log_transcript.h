// A transcript of everything a stretch of the program writes: the lines on
// std::cout and std::cerr (whatever writes them), the lines of the C
// library's stdout and stderr (printf, perror), in the order they were
// written, each tagged with its stream and with whether it was flushed as it
// ended.
//
// std::cout and std::cerr get stream buffers of the transcript's own, so
// every piece and every flush is seen as the code under test makes it. File
// descriptors 1 and 2 go to temporary files meanwhile, read back before each
// piece the streams receive, so C stdio lines fall into their place.
//
// A line is "<stream>| text" when a flush followed its line end before the
// same thread wrote anything else, "<stream>~ text" otherwise. Streams:
// cout, cerr, stdout, stderr. Lines are kept per stream and thread until
// they end, so pieces of two threads' lines never mix.
//
// One normalisation, for what legitimately varies from run to run: the
// receive timeout line "[RECV] Timeout (>N ms)" shows N as '#', and a run of
// such lines in a row is one line (how many receives a wait needs before its
// deadline depends on the scheduler).
#pragma once

#include <map>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>

class LogTranscript {
  public:
    // Starts capturing; `tmp_dir` holds the two descriptor files.
    bool start(const std::string& tmp_dir, std::string& why);
    // Stops capturing: flushes C stdio, reads the rest, restores the streams
    // and descriptors. Lines not ended by then are shown as not flushed.
    void stop();

    // A line of the session's own (a heading, a result), in order.
    void note(const std::string& line);
    // Only lines written by the thread that calls this are kept, until
    // keep_all_threads().
    void keep_only_this_thread();
    void keep_all_threads();

    const std::string& text() const { return text_; }

    // Called by the stream buffers.
    void piece(const char* stream, const char* s, size_t n);
    void flush(const char* stream);

  private:
    struct Open {
        std::string text;
        bool ended = false;  // line end seen, flush not yet
    };
    using Key = std::pair<std::string, std::thread::id>;

    class Buf : public std::streambuf {
      public:
        Buf(LogTranscript* t, const char* stream) : t_(t), stream_(stream) {}

      protected:
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            t_->piece(stream_, s, static_cast<size_t>(n));
            return n;
        }
        int_type overflow(int_type c) override {
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                const char ch = traits_type::to_char_type(c);
                t_->piece(stream_, &ch, 1);
            }
            return traits_type::not_eof(c);
        }
        int sync() override {
            t_->flush(stream_);
            return 0;
        }

      private:
        LogTranscript* t_;
        const char* stream_;
    };

    void emit(const std::string& stream, const std::string& line, bool flushed);
    void read_descriptors();
    void read_descriptor(int fd, off_t& done, std::string& partial, const char* stream);
    bool kept() const;

    std::mutex mu_;
    std::string text_;
    std::map<Key, Open> open_;
    std::string last_timeout_line_;
    bool only_one_thread_ = false;
    std::thread::id only_;
    Buf out_buf_{this, "cout"};
    Buf err_buf_{this, "cerr"};
    std::streambuf* saved_out_ = nullptr;
    std::streambuf* saved_err_ = nullptr;
    int saved_fd_[2] = {-1, -1};
    int file_fd_[2] = {-1, -1};
    off_t done_[2] = {0, 0};
    std::string partial_[2];
    bool running_ = false;
};
