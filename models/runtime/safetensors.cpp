/*
 * Reads and writes tensor files through a table of element types and a shared set of header rules.
 * Opening goes in a fixed order: check the file's size, map it, bound the header length, parse the
 * JSON, turn entries into views of the mapping, then check that their ranges fill the data. Later
 * lookups use the stored map of views, so they parse nothing again. Saving computes the offsets
 * and the whole header before it touches the disk, then writes the length, the header and the data
 * through a staging file. Both directions share the byte count of a shape and the refusal that
 * puts the path first.
 */
#include "models/runtime/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace twk::models::runtime::safetensors {
namespace {

constexpr std::string_view METADATA_KEY = "__metadata__";
// Larger headers are refused before they are read: no real file comes near.
constexpr std::uint64_t MAX_HEADER_BYTES = 100'000'000;

struct DtypeInfo {
  Dtype dtype;
  std::string_view code;
  std::size_t size;
};

// Both directions of the code lookup and the element sizes come from this table. A new Dtype needs
// a row here and a larger array size.
constexpr std::array<DtypeInfo, 15> DTYPES = {{
    {Dtype::BOOL, "BOOL", 1}, {Dtype::U8, "U8", 1},   {Dtype::I8, "I8", 1},
    {Dtype::F8_E5M2, "F8_E5M2", 1}, {Dtype::F8_E4M3, "F8_E4M3", 1}, {Dtype::I16, "I16", 2},
    {Dtype::U16, "U16", 2},   {Dtype::F16, "F16", 2}, {Dtype::BF16, "BF16", 2},
    {Dtype::I32, "I32", 4},   {Dtype::U32, "U32", 4}, {Dtype::F32, "F32", 4},
    {Dtype::F64, "F64", 8},   {Dtype::I64, "I64", 8}, {Dtype::U64, "U64", 8},
}};

// Dereferences the search result without testing it, so it relies on every enumerator having a row
// in DTYPES.
const DtypeInfo& info(Dtype dtype) {
  return *std::find_if(DTYPES.begin(), DTYPES.end(),
                       [&](const DtypeInfo& d) { return d.dtype == dtype; });
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::vector<std::string> parts;
  for (const std::int64_t n : shape) parts.push_back(std::to_string(n));
  return "[" + text::join(parts, ", ") + "]";
}

// Bytes that a shape of `dtype` takes; none when it does not fit in 64 bits.
std::optional<std::uint64_t> bytes_for(Dtype dtype, const std::vector<std::int64_t>& shape) {
  // Starting from the element size makes an empty shape a scalar: F32 with [] takes 4 bytes.
  std::uint64_t bytes = element_size(dtype);
  for (const std::int64_t n : shape) {
    // Callers refuse negative sizes first, since the cast would turn -1 into 2^64 - 1.
    const auto count = static_cast<std::uint64_t>(n);
    // Divides rather than multiplies, so the test itself cannot overflow. For F64 [4294967296,
    // 4294967296] the first step gives 2^35, which exceeds UINT64_MAX / 2^32, so the result is
    // none. A zero size skips the division and makes the product zero.
    if (count != 0 && bytes > UINT64_MAX / count) return std::nullopt;
    bytes *= count;
  }
  return bytes;
}

// The header as a reader must take it, each refusal naming the file and entry.
class HeaderReader {
 public:
  explicit HeaderReader(const std::filesystem::path& path) : where_(path.string()) {}

  // Being noreturn lets callers go on to use a pointer or optional right after the check that
  // refuses its empty state.
  [[noreturn]] void refuse(const std::string& what) const {
    throw ValueError(where_ + ": " + what);
  }

  Json parse(std::string_view header) const {
    // One set of seen keys for each object or array now open, innermost last. Arrays get a set
    // too, though they have no keys, so that each end event pops what its start pushed.
    std::vector<std::set<std::string>> keys;
    std::string entry;
    std::optional<std::string> duplicate;
    // The parser would keep just one of two equal keys and say nothing, so duplicates have to be
    // caught while it runs.
    const auto watch = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
        keys.emplace_back();
      } else if (event == Json::parse_event_t::object_end ||
                 event == Json::parse_event_t::array_end) {
        keys.pop_back();
      } else if (event == Json::parse_event_t::key) {
        const std::string key = parsed.get<std::string>();
        // With one container open the key is a top-level entry name. It is remembered so that a
        // repeat further in, such as a second "dtype" inside "a", can be reported as belonging to
        // entry 'a'.
        if (keys.size() == 1) entry = key;
        if (!keys.back().insert(key).second && !duplicate) {
          duplicate = keys.size() == 1 ? "entry " + text::repr(key) + " appears twice in the header"
                                       : "entry " + text::repr(entry) + " has " + text::repr(key) +
                                             " twice";
        }
      }
      // True tells the parser to keep the value; the callback only observes.
      return true;
    };
    Json value;
    try {
      value = Json::parse(header.begin(), header.end(), watch);
    } catch (const Json::exception& e) {
      refuse(std::string("the header is not JSON (") + e.what() + ")");
    }
    // Reported after parsing has finished, so a syntax error anywhere in the header takes
    // precedence over a duplicate. Only the first duplicate found is named.
    if (duplicate) refuse(*duplicate);
    if (!value.is_object()) refuse("the header is not a JSON object");
    return value;
  }

  Metadata metadata(const Json& value) const {
    if (!value.is_object()) refuse("__metadata__ is not an object of texts");
    Metadata out;
    for (const auto& [key, text] : value.items()) {
      if (!text.is_string()) refuse("__metadata__ entry " + text::repr(key) + " is not a text");
      out.emplace(key, text.get<std::string>());
    }
    return out;
  }

  // The entry's dtype, shape and data range, checked against each other.
  TensorView entry(const std::string& name, const Json& value, std::uint64_t& begin,
                   std::uint64_t& end) const {
    const std::string about = "entry " + text::repr(name);
    if (!value.is_object()) refuse(about + " is not an object");
    const Json* code = json::find(value, "dtype");
    std::optional<Dtype> dtype;
    // A missing dtype, one that is not a string and an unknown code all leave the optional empty,
    // and the single refusal below tells them apart in its text.
    if (code != nullptr && code->is_string()) dtype = dtype_from_code(code->get<std::string>());
    if (!dtype) {
      refuse(about + " has an unknown dtype " +
             (code == nullptr ? std::string("(none)") : code->is_string()
                                                            ? text::repr(code->get<std::string>())
                                                            : code->dump()));
    }
    TensorView view{.dtype = *dtype};
    const Json* shape = json::find(value, "shape");
    if (shape == nullptr || !shape->is_array()) refuse(about + " has no shape list");
    for (const Json& n : *shape) {
      // The parser stores -1 as signed and 1.0 as floating, so both fail the unsigned test. The
      // upper bound keeps the conversion to int64_t below from wrapping.
      if (!n.is_number_unsigned() || n.get<std::uint64_t>() > INT64_MAX) {
        refuse(about + " has a shape that is not a list of whole numbers: " + shape->dump());
      }
      view.shape.push_back(n.get<std::int64_t>());
    }
    const Json* offsets = json::find(value, "data_offsets");
    if (offsets == nullptr || !offsets->is_array() || offsets->size() != 2 ||
        !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned() ||
        (*offsets)[0].get<std::uint64_t>() > (*offsets)[1].get<std::uint64_t>()) {
      refuse(about + " has data_offsets that are not [begin, end] with begin <= end");
    }
    begin = (*offsets)[0].get<std::uint64_t>();
    end = (*offsets)[1].get<std::uint64_t>();
    const std::optional<std::uint64_t> needed = bytes_for(view.dtype, view.shape);
    // The subtraction cannot wrap because begin <= end was checked above. For example, F32 [2, 2]
    // needs 16 bytes, so offsets [0, 12] are refused. Whether the range lies within the file is
    // left to check_tiling.
    if (!needed || *needed != end - begin) {
      refuse(fmt::format("{} holds {} bytes but shape {} of {} needs {}", about, end - begin,
                         shape_text(view.shape), dtype_code(view.dtype),
                         needed ? std::to_string(*needed) : std::string("more than 2^64")));
    }
    return view;
  }

 private:
  std::string where_;
};

// The byte range of one entry, relative to the start of the data, with its name for messages.
struct Placed {
  std::uint64_t begin;
  std::uint64_t end;
  std::string name;
  bool operator<(const Placed& other) const {
    // The end breaks ties so that an empty entry sorts before a non-empty one at the same place.
    // With [15, 15] after [15, 20], the empty one would look like an overlap.
    return std::tie(begin, end) < std::tie(other.begin, other.end);
  }
};

// Entries must tile the data exactly: no overlap, no gap, nothing past it.
void check_tiling(const HeaderReader& reader, std::vector<Placed> placed, std::uint64_t data_size) {
  std::sort(placed.begin(), placed.end());
  // The data from 0 up to this byte is accounted for by the entries passed so far.
  std::uint64_t covered = 0;
  const Placed* previous = nullptr;
  for (const Placed& p : placed) {
    if (p.end > data_size) {
      reader.refuse(fmt::format("entry {} ends at byte {} of the data, past its end ({} bytes)",
                                text::repr(p.name), p.end, data_size));
    }
    // The first entry cannot get here, since no unsigned begin is below 0, so previous is set
    // whenever it is used.
    if (p.begin < covered) {
      reader.refuse(fmt::format("entries {} and {} overlap in the data",
                                text::repr(previous->name), text::repr(p.name)));
    }
    if (p.begin > covered) {
      reader.refuse(fmt::format("the data has a gap before entry {} (bytes {} to {})",
                                text::repr(p.name), covered, p.begin));
    }
    covered = p.end;
    previous = &p;
  }
  // No end went past data_size, so the subtraction cannot wrap. A header without entries passes
  // only when there is no data.
  if (covered != data_size) {
    reader.refuse(fmt::format("the data has {} bytes after the last entry", data_size - covered));
  }
}

std::uint64_t read_le64(const std::byte* bytes) {
  std::uint64_t value = 0;
  // Takes the highest byte first and shifts it up, so the result does not depend on the host's
  // byte order: 2C 01 followed by six zeros gives 300.
  for (int i = 7; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  return value;
}

std::string le64(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// A single write may take only part of the buffer, so this loops until the rest is out and retries
// when a signal interrupts it. A size of zero makes no call, which suits entries without elements.
void write_all(int fd, const void* data, std::size_t size, const std::filesystem::path& path) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_os_error(errno, path);
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view dtype_code(Dtype dtype) { return info(dtype).code; }

std::optional<Dtype> dtype_from_code(std::string_view code) {
  for (const DtypeInfo& d : DTYPES) {
    if (d.code == code) return d.dtype;
  }
  return std::nullopt;
}

std::size_t element_size(Dtype dtype) { return info(dtype).size; }

SafeOpen::SafeOpen(const std::filesystem::path& path) : path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  // Zeroed so that the directory test below reads as false when fstat itself fails.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno != 0 ? errno : EINVAL;
    ::close(fd);
    raise_os_error(err, path);
  }
  const HeaderReader reader(path);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Needed before mapping: it rules out an empty file, which mmap rejects, and lets size - 8 below
  // be computed without wrapping.
  if (size < 8) {
    ::close(fd);
    reader.refuse(fmt::format("{} bytes is too short for a safetensors file", size));
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved at once because close may overwrite errno. The mapping stays valid after the descriptor
  // is closed.
  const int map_err = errno;
  ::close(fd);
  if (map == MAP_FAILED) raise_os_error(map_err, path);
  map_ = static_cast<const std::byte*>(map);
  map_size_ = size;
  try {
    const std::uint64_t header_size = read_le64(map_);
    if (header_size > MAX_HEADER_BYTES) {
      reader.refuse(fmt::format("header length {} is over the limit of {} bytes", header_size,
                                MAX_HEADER_BYTES));
    }
    if (header_size > size - 8) {
      reader.refuse(fmt::format("header length {} runs past the end of the file ({} bytes)",
                                header_size, size));
    }
    const Json header = reader.parse(
        std::string_view(reinterpret_cast<const char*>(map_ + 8), header_size));
    const std::byte* data = map_ + 8 + header_size;
    const std::uint64_t data_size = size - 8 - header_size;
    std::vector<Placed> placed;
    for (const auto& [name, value] : header.items()) {
      // Metadata takes no bytes of the data, so it is left out of both the entries and the tiling
      // check.
      if (name == METADATA_KEY) {
        metadata_ = reader.metadata(value);
        continue;
      }
      std::uint64_t begin = 0;
      std::uint64_t end = 0;
      TensorView view = reader.entry(name, value, begin, end);
      placed.push_back({begin, end, name});
      // An entry ending past the data gets no span, so no pointer outside the mapping is ever
      // formed. It is still in placed, and check_tiling then refuses the file.
      if (end <= data_size) view.data = {data + begin, static_cast<std::size_t>(end - begin)};
      entries_.emplace(name, std::move(view));
    }
    check_tiling(reader, std::move(placed), data_size);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the mapping must be released
    // here.
    unmap();
    throw;
  }
}

SafeOpen::~SafeOpen() { unmap(); }

// The stored views point into the mapping, whose address does not change, so they stay valid in
// the new object. Clearing the source's pointer keeps its destructor from unmapping the same
// memory.
SafeOpen::SafeOpen(SafeOpen&& other) noexcept
    : path_(std::move(other.path_)),
      map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      metadata_(std::move(other.metadata_)),
      entries_(std::move(other.entries_)) {}

SafeOpen& SafeOpen::operator=(SafeOpen&& other) noexcept {
  if (this != &other) {
    // Releases the mapping held so far, which ends the life of views obtained from this object.
    // The self-assignment test keeps that from destroying the very mapping to be kept.
    unmap();
    path_ = std::move(other.path_);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    metadata_ = std::move(other.metadata_);
    entries_ = std::move(other.entries_);
  }
  return *this;
}

void SafeOpen::unmap() noexcept {
  if (map_ != nullptr) ::munmap(const_cast<std::byte*>(map_), map_size_);
  map_ = nullptr;
  map_size_ = 0;
}

std::vector<std::string> SafeOpen::keys() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, view] : entries_) names.push_back(name);
  return names;
}

bool SafeOpen::contains(std::string_view name) const { return entries_.contains(name); }

TensorView SafeOpen::get(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) throw KeyError(name);
  return it->second;
}

SafeOpen safe_open(const std::filesystem::path& path) { return SafeOpen(path); }

std::map<std::string, Tensor> load_file(const std::filesystem::path& path) {
  const SafeOpen file(path);
  std::map<std::string, Tensor> out;
  for (const std::string& name : file.keys()) {
    const TensorView view = file.get(name);
    // Copies the bytes out, because the mapping goes away with file when this function returns.
    out.emplace(name, Tensor{view.dtype, view.shape, {view.data.begin(), view.data.end()}});
  }
  return out;
}

void save_file(const std::map<std::string, TensorView>& tensors, const std::filesystem::path& path,
               const Metadata& metadata) {
  const HeaderReader reader(path);
  Json header = Json::object();
  if (!metadata.empty()) {
    Json meta = Json::object();
    for (const auto& [key, value] : metadata) meta[key] = value;
    header[std::string(METADATA_KEY)] = std::move(meta);
  }
  std::uint64_t offset = 0;
  // Every check runs in this loop, before the staging file is opened, so a refused entry leaves an
  // existing file at path as it was.
  for (const auto& [name, view] : tensors) {
    if (name == METADATA_KEY) reader.refuse("an entry cannot be named __metadata__");
    for (const std::int64_t n : view.shape) {
      if (n < 0) reader.refuse("entry " + text::repr(name) + " has a negative size in its shape");
    }
    const std::optional<std::uint64_t> needed = bytes_for(view.dtype, view.shape);
    if (!needed || *needed != view.data.size()) {
      reader.refuse(fmt::format("entry {} holds {} bytes but shape {} of {} needs {}",
                                text::repr(name), view.data.size(), shape_text(view.shape),
                                dtype_code(view.dtype),
                                needed ? std::to_string(*needed) : std::string("more than 2^64")));
    }
    // The JSON library reads a braced list of pairs that start with a string as an object, and the
    // two offsets as an array. Entries of 8, 6 and 1 bytes get [0, 8], [8, 14] and [14, 15].
    header[name] = {{"dtype", dtype_code(view.dtype)},
                    {"shape", view.shape},
                    {"data_offsets", {offset, offset + view.data.size()}}};
    offset += view.data.size();
  }
  std::string text;
  try {
    // The dump throws when a name or metadata text is not valid UTF-8; this turns it into a
    // refusal naming the file.
    text = header.dump();
  } catch (const Json::exception& e) {
    reader.refuse(e.what());
  }
  // A text of 13 bytes gets 3 spaces and one of 16 gets none. As the length field is 8 bytes too,
  // the data starts at a multiple of 8. The padding counts towards the stored header length.
  text.append((8 - text.size() % 8) % 8, ' ');

  fs::write_via_staging(path, [&](const std::filesystem::path& staging) {
    // There is no O_CREAT, so the staging file must already exist when this callback runs. Errors
    // name the final path, not the staging one.
    const int fd = ::open(staging.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, path);
    try {
      const std::string length = le64(text.size());
      write_all(fd, length.data(), length.size(), path);
      write_all(fd, text.data(), text.size(), path);
      // Must walk tensors in the same order as the loop that assigned the offsets; the map's name
      // order ensures it.
      for (const auto& [name, view] : tensors) write_all(fd, view.data.data(), view.data.size(), path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // A failed write can surface only at close, so its result counts here, unlike in the cleanup
    // above.
    if (::close(fd) != 0) raise_os_error(errno, path);
  });
}

}  // namespace twk::models::runtime::safetensors
