#pragma once
// Child processes started without a shell. Each child leads its own process
// group, so stopping it also stops what it started.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twk::process {

enum class Stream { Inherit, Pipe, Null };

struct SpawnOptions {
  std::optional<std::filesystem::path> cwd;
  // The child's whole environment; none: inherit this process's.
  std::optional<std::map<std::string, std::string>> env;
  Stream in = Stream::Inherit;
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
  bool new_group = true;
};

// Exit status as the application reports it: the exit code, or minus the signal
// number for a child killed by a signal.
using ExitStatus = int;

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes this side's pipes; reaps the child if it has already ended. A running
  // child is not stopped: its owner decides.
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  int stdin_fd() const noexcept { return in_; }
  int stdout_fd() const noexcept { return out_; }
  int stderr_fd() const noexcept { return err_; }

  // Write all of `bytes` to the child's standard input; false when the child has
  // closed it (EPIPE).
  bool write_stdin(std::string_view bytes);
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // The status if the child has ended, without waiting.
  std::optional<ExitStatus> poll();
  // Wait at most `timeout`; none when the child is still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  ExitStatus wait();
  // SIGTERM to the child's group, then SIGKILL after `grace`; returns the status.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  friend Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
  void close_all() noexcept;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<ExitStatus> status_;
  bool group_ = false;  // the child leads its own process group
};

// Start argv[0] (looked up on PATH when it holds no slash). FileNotFoundError when
// the program does not exist, OSError for other failures to start.
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// How a child ended, in words: "exited with status 3", "killed by signal 9
// (SIGKILL)".
std::string exit_text(ExitStatus status);

// How many processes the kernel's out-of-memory killer has ended so far in this
// process's memory control group, where children run too; none where the
// system does not say. A rise across the life of a child killed by SIGKILL
// says the kernel ended it for lack of memory.
std::optional<long long> oom_kills();

// SIGTERM to a process group, then SIGKILL after `grace` when any member is left.
void stop_group(pid_t pgid, std::chrono::milliseconds grace);

bool is_running(pid_t pid);

// A process known by its id and its start time (clock ticks after boot), so
// that a later process given the same id is never taken for it. Records that
// outlive their writer (snapshots, claims) name their owner this way.
struct Owner {
  long long pid = 0;
  long long start = 0;
  bool operator==(const Owner&) const = default;
};
// This process as an owner.
const Owner& this_owner();
// Whether `owner` still runs: its id is in use, by a process that started when
// it did and has not ended.
bool is_running(const Owner& owner);

// Programs that write to children call this once, so a child that goes away
// shows up as EPIPE rather than ending the writer.
void ignore_sigpipe();

// The sibling program `name` (sam3_host, void_host, flow_ahead ...): in the
// running executable's folder when it is there, else in the "bin" folder beside
// the folder that holds the twk_core library, since programs are laid out in
// bin/ beside the libraries' lib/. The second place serves a process whose
// executable is not one of ours (a Python interpreter that loaded an extension
// module). When neither holds it, the path in the executable's folder, so a
// failure to start names the first place looked.
std::filesystem::path program_beside(std::string_view name);
// The same rule for a given executable folder and library folder.
std::filesystem::path program_beside(std::string_view name, const std::filesystem::path& program_dir,
                                     const std::filesystem::path& library_dir);

// This process's environment as a map.
std::map<std::string, std::string> current_environment();

// Reads lines from a file descriptor it does not own. A line is returned without
// its "\n" (a trailing "\r" is kept); the last line is returned even without one.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // None at the end of the stream.
  std::optional<std::string> read_line();
  // As read_line, but none also when nothing whole arrives within `timeout`
  // (then `timed_out` is set, and the partial line is kept for the next call).
  std::optional<std::string> read_line_for(std::chrono::milliseconds timeout, bool& timed_out);

 private:
  bool fill(int timeout_ms, bool& timed_out);
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the unread part of buffer_ begins
  std::size_t scanned_ = 0;  // the unread part up to here holds no newline
  bool eof_ = false;
};

}  // namespace twk::process
