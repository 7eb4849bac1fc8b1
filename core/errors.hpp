#pragma once
// Error kinds shared by every module. Texts follow the "Kind: message" form the
// application shows, so each kind reports its own name.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace twk {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  virtual const char* kind() const noexcept { return "Error"; }
  // "Kind: message", as a traceback's last line reads.
  std::string text() const;
};

class ValueError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ValueError"; }
};

class TypeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "TypeError"; }
};

class IndexError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "IndexError"; }
};

class RuntimeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "RuntimeError"; }
};

// A module or a part of one that cannot be loaded.
class ImportError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ImportError"; }
};

// A request the code knows of but does not carry out.
class NotImplementedError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "NotImplementedError"; }
};

// A missing key. Its text is the key quoted ('name'); key() is the bare key.
class KeyError : public Error {
 public:
  explicit KeyError(std::string_view key);
  const char* kind() const noexcept override { return "KeyError"; }
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

class OSError : public Error {
 public:
  explicit OSError(const std::string& message, std::error_code code = {})
      : Error(message), code_(code) {}
  const char* kind() const noexcept override { return "OSError"; }
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

class FileNotFoundError : public OSError {
 public:
  explicit FileNotFoundError(const std::string& message)
      : OSError(message, std::make_error_code(std::errc::no_such_file_or_directory)) {}
  const char* kind() const noexcept override { return "FileNotFoundError"; }
};

// "<what>: <reason of errno err>", as FileNotFoundError for ENOENT, else OSError
// carrying the code.
[[noreturn]] void raise_errno(const std::string& what, int err);

// "[Errno N] <reason>: '<path>'" (the form the application's file errors take),
// as FileNotFoundError for ENOENT, else OSError carrying the code. The second
// form names a pair, "'<from>' -> '<to>'", as a failed rename does.
[[noreturn]] void raise_os_error(int err, const std::filesystem::path& path);
[[noreturn]] void raise_os_error(int err, const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// A stop asked from outside (a signal, a parent going away). It deliberately does
// not derive from std::exception, so `catch (const std::exception&)` in a handler
// that reports failures never swallows it.
struct Interrupt {
  std::string reason;
};

}  // namespace twk
