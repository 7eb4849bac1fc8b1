// Writes two large, distinct contents in turn to one file with write_atomic until
// it is killed: core/fs_test.cpp kills it mid-loop and checks the file is never torn.
// Usage: twk_atomic_writer TARGET SIZE_A SIZE_B
#include <CLI/CLI.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "core/command_line.hpp"
#include "core/fs.hpp"

int main(int argc, char** argv) {
  namespace command_line = twk::command_line;
  try {
    CLI::App app("Writes two contents in turn to one file with write_atomic until it is killed",
                 "twk_atomic_writer");
    std::string target;
    std::size_t size_a = 0;
    std::size_t size_b = 0;
    constexpr long long most = 1LL << 32;  // each content is held in memory
    app.add_option("TARGET", target, "The file to write")
        ->required()
        ->check(command_line::not_an_option())
        ->check(command_line::in_existing_folder());
    app.add_option("SIZE_A", size_a, "Bytes of the first content")->required()->check(command_line::whole_number(0, most));
    app.add_option("SIZE_B", size_b, "Bytes of the second content")->required()->check(command_line::whole_number(0, most));
    if (const std::optional<int> status = command_line::parse(app, argc, argv)) return *status;
    const std::string a(size_a, 'A');
    const std::string b(size_b, 'B');
    while (true) {
      twk::fs::write_atomic(target, a);
      twk::fs::write_atomic(target, b);
    }
  } catch (const std::exception& e) {
    return command_line::fail("twk_atomic_writer", e);
  }
}
