#include "core/process.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

extern char** environ;

namespace twk::process {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A child that arms its parent-death signal (an engine host does) gets it when
// the thread that started it ends, not when this process does. So every child
// is started from one thread that lasts as long as the process: a host started
// by a short-lived loader thread must outlive that thread.
class Starter {
 public:
  static Starter& instance() {
    static Starter starter;
    return starter;
  }

  int run(std::function<int()> start) {
    std::packaged_task<int()> task(std::move(start));
    std::future<int> done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done.get();
  }

 private:
  Starter()
      : thread_([this](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          while (wake_.wait(lock, stop, [&] { return !tasks_.empty(); })) {
            std::packaged_task<int()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
          }
        }) {}

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::packaged_task<int()>> tasks_;
  std::jthread thread_;  // last: it starts once the rest is made
};

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds left until `deadline`, rounded up, for poll().
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

ExitStatus decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// The child's status once it has ended; none while it runs (when not blocking).
std::optional<ExitStatus> reap(pid_t pid, bool block) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return decode(status);
    if (r == 0) return std::nullopt;
    if (errno != EINTR) raise_errno("Cannot wait for process " + std::to_string(pid), errno);
  }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// State letter and process group of a process, from /proc/PID/stat.
bool read_stat(const std::string& pid, char& state, long& pgrp) {
  std::ifstream file("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(file, line)) return false;
  const auto paren = line.rfind(')');  // the command name may hold anything
  if (paren == std::string::npos) return false;
  long ppid = 0;
  return std::sscanf(line.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3;
}

// The start time of a running process, from /proc/<pid>/stat; none when the
// process is gone or has ended but is not reaped yet.
std::optional<long long> start_time(long long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  // The fields after the command name, which may itself hold spaces or ")".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::vector<std::string> after;
  while (fields >> field) after.push_back(field);
  // "state" is field 3 of the file, "starttime" field 22.
  if (after.size() < 20 || after[0] == "Z" || after[0] == "X") return std::nullopt;
  try {
    return std::stoll(after[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether any member of the group still runs. Zombies do not count: an orphan
// that ended waits for init to reap it, which can take a while in a container.
bool group_alive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno != EPERM) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool alive = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char state = 0;
    long pgrp = 0;
    if (read_stat(entry->d_name, state, pgrp) && pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

void check_text(std::string_view s, const char* what) {
  if (s.find('\0') != std::string_view::npos)
    throw ValueError(std::string("embedded null byte in ") + what);
}

// Spawn attributes and file actions, destroyed with the object.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Pipe ends of the three standard streams, closed unless handed on.
struct Pipes {
  int parent[3] = {-1, -1, -1};
  int child[3] = {-1, -1, -1};
  ~Pipes() {
    for (int i = 0; i < 3; ++i) {
      close_fd(parent[i]);
      close_fd(child[i]);
    }
  }
};

}  // namespace

// ---------------------------------------------------------------- spawn

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw ValueError("spawn: empty argument vector");
  const std::string& program = argv[0];
  const std::string what = "Cannot start " + text::repr(program);
  for (const std::string& arg : argv) check_text(arg, "an argument");

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> env;
  if (options.env) {
    for (const auto& [key, value] : *options.env) {
      if (key.empty() || key.find('=') != std::string::npos)
        throw ValueError("illegal environment variable name " + text::repr(key));
      check_text(key, "an environment variable name");
      check_text(value, "an environment variable value");
      env_strings.push_back(key + "=" + value);
    }
    for (std::string& entry : env_strings) env.push_back(entry.data());
    env.push_back(nullptr);
  }

  SpawnSetup setup;
  Pipes pipes;
  const Stream streams[3] = {options.in, options.out, options.err};
  for (int i = 0; i < 3; ++i) {
    if (streams[i] == Stream::Pipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) raise_errno(what, errno);
      // Standard input: the child reads; output streams: the child writes.
      pipes.child[i] = i == 0 ? ends[0] : ends[1];
      pipes.parent[i] = i == 0 ? ends[1] : ends[0];
      if (int e = posix_spawn_file_actions_adddup2(&setup.actions, pipes.child[i], i))
        raise_errno(what, e);
    } else if (streams[i] == Stream::Null) {
      if (int e = posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null",
                                                   i == 0 ? O_RDONLY : O_WRONLY, 0))
        raise_errno(what, e);
    }
  }

  if (options.cwd) {
    const std::string folder = options.cwd->string();
    check_text(folder, "the working folder");
    // Checked here so that a missing folder is not reported as a missing program.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) raise_errno(what + " in " + text::repr(folder), errno);
    if (!S_ISDIR(st.st_mode)) raise_errno(what + " in " + text::repr(folder), ENOTDIR);
    if (int e = posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str()))
      raise_errno(what, e);
  }

  // The child starts with no blocked signals and default dispositions, whatever
  // this process ignores (SIGPIPE in particular).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (options.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  char** envp = options.env ? env.data() : environ;
  pid_t pid = -1;
  int e = Starter::instance().run([&] {
    return program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), envp)
               : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), envp);
  });
  if (e != 0) raise_errno(what, e);

  Child child;
  child.pid_ = pid;
  child.group_ = options.new_group;
  child.pidfd_ = open_pidfd(pid);
  for (int i = 0; i < 3; ++i) close_fd(pipes.child[i]);
  child.in_ = std::exchange(pipes.parent[0], -1);
  child.out_ = std::exchange(pipes.parent[1], -1);
  child.err_ = std::exchange(pipes.parent[2], -1);
  return child;
}

// ---------------------------------------------------------------- Child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      group_(std::exchange(other.group_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));  // closed and reaped as a destructor would
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    group_ = std::exchange(other.group_, false);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
  }
  close_all();
}

void Child::close_all() noexcept {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  close_fd(pidfd_);
}

bool Child::write_stdin(std::string_view bytes) {
  if (in_ < 0) return false;
  // A closed pipe must come back as EPIPE, never as a SIGPIPE that ends this
  // process: hold the signal back in this thread and drop the one the write
  // raised.
  sigset_t pipe_set;
  sigset_t old_mask;
  sigset_t pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const int err = fs::write_all(in_, bytes);
  if (err == EPIPE && !was_pending) {
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (err == EPIPE) return false;
  if (err != 0)
    raise_errno("Cannot write to the standard input of process " + std::to_string(pid_), err);
  return true;
}

void Child::close_stdin() { close_fd(in_); }
void Child::close_stdout() { close_fd(out_); }
void Child::close_stderr() { close_fd(err_); }

std::optional<ExitStatus> Child::poll() {
  if (status_) return status_;
  if (pid_ <= 0) throw RuntimeError("No child process to wait for");
  status_ = reap(pid_, false);
  if (status_) close_fd(pidfd_);
  return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  if (poll()) return status_;
  const auto deadline = Clock::now() + std::max(timeout, milliseconds(0));
  while (true) {
    if (pidfd_ >= 0) {
      struct pollfd p = {pidfd_, POLLIN, 0};
      int r = ::poll(&p, 1, ms_until(deadline));
      if (r < 0 && errno != EINTR) raise_errno("Cannot wait for process " + std::to_string(pid_), errno);
      if (r > 0 && poll()) return status_;
    } else {
      // No pidfd (old kernel, or a sandbox that refuses it): look every few ms.
      std::this_thread::sleep_for(std::min(milliseconds(5), milliseconds(ms_until(deadline))));
      if (poll()) return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

ExitStatus Child::wait() {
  if (poll()) return *status_;
  status_ = reap(pid_, true);
  close_fd(pidfd_);
  return *status_;
}

ExitStatus Child::stop(std::chrono::milliseconds grace) {
  if (poll() && !group_) return *status_;
  // The child itself too, in case it left its group.
  auto signal_all = [this](int sig) {
    if (group_) ::kill(-pid_, sig);
    if (!status_) ::kill(pid_, sig);
  };
  signal_all(SIGTERM);
  const auto deadline = Clock::now() + std::max(grace, milliseconds(0));
  while (true) {
    const bool ended = poll().has_value();
    // The group outlives its leader while anything the child started is left.
    if (ended && !(group_ && group_alive(pid_))) break;
    if (Clock::now() >= deadline) {
      signal_all(SIGKILL);
      break;
    }
    if (!ended) {
      wait_for(std::min(milliseconds(20), milliseconds(ms_until(deadline))));
    } else {
      std::this_thread::sleep_for(std::min(milliseconds(10), milliseconds(ms_until(deadline))));
    }
  }
  return wait();
}

// ---------------------------------------------------------------- free functions

std::string exit_text(ExitStatus status) {
  if (status >= 0) return "exited with status " + std::to_string(status);
  const char* abbrev = ::sigabbrev_np(-status);
  return "killed by signal " + std::to_string(-status) +
         (abbrev != nullptr ? " (SIG" + std::string(abbrev) + ")" : std::string());
}

namespace {

// The "oom_kill N" count of a memory control file; none when it holds none.
std::optional<long long> oom_kill_count(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "oom_kill") return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<long long> oom_kills() {
  // The unified hierarchy keeps the count in memory.events, the memory
  // controller of the older one in memory.oom_control; a folder of the
  // process's own group, or the mount's top where a namespace shows its group
  // as the top.
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    const bool unified = controllers.empty();
    const bool memory = ("," + controllers + ",").find(",memory,") != std::string::npos;
    if (!unified && !memory) continue;
    const std::filesystem::path mount = unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    const std::string file = unified ? "memory.events" : "memory.oom_control";
    for (const std::filesystem::path& folder : {mount / std::filesystem::path(group).relative_path(), mount}) {
      if (const std::optional<long long> count = oom_kill_count(folder / file)) return count;
    }
  }
  return std::nullopt;
}

void stop_group(pid_t pgid, std::chrono::milliseconds grace) {
  // kill(-1) or kill(0) would reach far more than one group.
  if (pgid <= 1) throw ValueError("Not a process group: " + std::to_string(pgid));
  if (::kill(-pgid, SIGTERM) != 0 && errno == ESRCH) return;
  const auto deadline = Clock::now() + std::max(grace, milliseconds(0));
  while (group_alive(pgid)) {
    if (Clock::now() >= deadline) {
      ::kill(-pgid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::min(milliseconds(10), milliseconds(ms_until(deadline))));
  }
}

const Owner& this_owner() {
  static const Owner self{static_cast<long long>(::getpid()),
                          start_time(static_cast<long long>(::getpid())).value_or(0)};
  return self;
}

bool is_running(const Owner& owner) {
  if (owner.pid <= 0 || owner.pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno != EPERM) return false;
  return start_time(owner.pid) == owner.start;
}

bool is_running(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(): it has ended, only nobody has reaped it.
  char state = 0;
  long pgrp = 0;
  if (!read_stat(std::to_string(pid), state, pgrp)) return true;
  return state != 'Z' && state != 'X';
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

// ---------------------------------------------------------------- LineReader

namespace {

// Takes one whole line out of `buffer` from `start`, if there is one. The search
// resumes at `scanned`, the end of what an earlier search found no newline in,
// so a line that arrives in many reads is not searched again from its start.
std::optional<std::string> take_line(std::string& buffer, std::size_t& start,
                                     std::size_t& scanned, bool eof) {
  const auto newline = buffer.find('\n', std::max(start, scanned));
  std::optional<std::string> line;
  if (newline != std::string::npos) {
    line = buffer.substr(start, newline - start);
    start = newline + 1;
    scanned = start;
  } else if (eof && start < buffer.size()) {
    line = buffer.substr(start);
    start = buffer.size();
  } else {
    scanned = buffer.size();
  }
  if (start == buffer.size()) {
    buffer.clear();
    start = 0;
    scanned = 0;
  }
  return line;
}

}  // namespace

std::optional<std::string> LineReader::read_line() {
  bool timed_out = false;
  while (true) {
    if (auto line = take_line(buffer_, start_, scanned_, eof_)) return line;
    if (eof_) return std::nullopt;
    fill(-1, timed_out);
  }
}

std::optional<std::string> LineReader::read_line_for(std::chrono::milliseconds timeout,
                                                     bool& timed_out) {
  timed_out = false;
  const auto deadline = Clock::now() + std::max(timeout, milliseconds(0));
  bool first = true;
  while (true) {
    if (auto line = take_line(buffer_, start_, scanned_, eof_)) return line;
    if (eof_) return std::nullopt;
    if (!first && Clock::now() >= deadline) {
      timed_out = true;
      return std::nullopt;
    }
    first = false;
    if (!fill(ms_until(deadline), timed_out)) return std::nullopt;
  }
}

// Reads what is there (waiting at most `timeout_ms`, or without limit when
// negative). False when nothing came in time.
bool LineReader::fill(int timeout_ms, bool& timed_out) {
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  while (true) {
    if (timeout_ms >= 0) {
      struct pollfd p = {fd_, POLLIN, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) return true;  // the caller works out the time left
        raise_errno("Cannot read from descriptor " + std::to_string(fd_), errno);
      }
      if (r == 0) {
        timed_out = true;
        return false;
      }
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return true;
    }
    if (errno == EINTR) {
      if (timeout_ms >= 0) return true;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (timeout_ms >= 0) return true;
      struct pollfd p = {fd_, POLLIN, 0};
      ::poll(&p, 1, -1);  // a non-blocking descriptor: wait for data, then read again
      continue;
    }
    raise_errno("Cannot read from descriptor " + std::to_string(fd_), errno);
  }
}

std::filesystem::path program_beside(std::string_view name, const std::filesystem::path& program_dir,
                                     const std::filesystem::path& library_dir) {
  const std::filesystem::path beside_program = program_dir / name;
  if (fs::is_file(beside_program) || library_dir.empty()) return beside_program;
  const std::filesystem::path in_bin = library_dir.parent_path() / "bin" / name;
  return fs::is_file(in_bin) ? in_bin : beside_program;
}

std::filesystem::path program_beside(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path program_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  // The library is found through a function of twk_core rather than of the
  // caller: every library of ours lies in the same lib/ folder and links
  // twk_core, while code compiled into an extension module itself lies in the
  // Python modules' folder, where no bin/ is beside it.
  std::filesystem::path library_dir;
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&current_environment), &self) != 0 && self.dli_fname != nullptr) {
    const std::filesystem::path library = std::filesystem::canonical(self.dli_fname, ec);
    if (!ec) library_dir = library.parent_path();
  }
  return program_beside(name, program_dir, library_dir);
}

}  // namespace twk::process
