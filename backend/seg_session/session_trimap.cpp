// A layer's trimap marks, carried pictures and soft strength, the state of a
// frame's marks against its last MEMatte result, and the carry record.
//
// The const reads are what matting threads call at the same time; they must
// stay free of caches and of anything else that writes.

#include <algorithm>
#include <set>

#include "app/matte_review/recover.hpp"
#include "app/trimap_mark_carry.hpp"
#include "backend/seg_session/seg_session.hpp"

namespace twk::seg_session {

namespace marks = app::trimap_marks;
using marks::TrimapCarry;
using marks::TrimapMark;

namespace {

// Tells a region carry from a plain one by its prefix. record_trimap_carry uses this to decide
// whether key frames keep their own picture.
bool is_region_signature(const std::string& signature) {
  return signature.starts_with(app::trimap_mark_carry::REGION_PREFIX);
}

// The stamp the frame's current MEMatte result was made with ("" for none).
std::string done_stamp(const Layer& layer, long long frame_index) {
  auto it = layer.trimap_marks_done.find(frame_index);
  return it == layer.trimap_marks_done.end() ? std::string() : it->second;
}

// Joins the drawn marks and the token of the live carried picture into one text, so a change to
// either can be seen by comparing texts. A missing entry reads as an empty list; find is used
// because operator[] would insert, which the const readers must not do.
std::string frame_signature(const Layer& layer, long long frame_index) {
  std::optional<std::string> token;
  if (layer.trimap_carry) token = layer.trimap_carry->token_of(frame_index);
  auto it = layer.trimap_marks.find(frame_index);
  static const std::vector<TrimapMark> none;
  return marks::signature(it == layer.trimap_marks.end() ? none : it->second, token);
}

// An empty signature means the frame holds nothing now, so a leftover stamp says its result is out
// of date. Otherwise the frame is done only if the stamp equals the signature exactly; with no
// stamp, or another one, it is pending.
std::string_view state_of(const std::string& signature, const std::string& stamp) {
  if (signature.empty()) return stamp.empty() ? marks::STATE_NONE : marks::STATE_REMOVED;
  return signature == stamp ? marks::STATE_DONE : marks::STATE_PENDING;
}

}  // namespace

// ---------------------------------------------------------------- marks

std::vector<TrimapMark> SegSession::trimap_marks(LayerRef layer, long long frame_index) const {
  const Layer* found = _layer_of(layer);
  if (!found) return {};
  auto it = found->trimap_marks.find(frame_index);
  // The list is returned by value, so a caller can change its copy without touching the layer.
  return it == found->trimap_marks.end() ? std::vector<TrimapMark>() : it->second;
}

std::vector<long long> SegSession::layer_trimap_mark_frames(LayerRef layer) const {
  const Layer* found = _layer_of(layer);
  if (!found) return {};
  // The set puts the frames in ascending order and lists a frame once when it has both drawn marks
  // and a carried picture.
  std::set<long long> frames;
  for (const auto& [frame, list] : found->trimap_marks) {
    if (!list.empty()) frames.insert(frame);
  }
  if (found->trimap_carry) {
    for (long long frame : found->trimap_carry->live_frames()) frames.insert(frame);
  }
  return {frames.begin(), frames.end()};
}

// Null clears the setting, and other values are clamped, so 1.5 is stored as 1.0. An unknown layer
// also gives nullopt, so the result alone does not tell a cleared value from a missing layer.
std::optional<double> SegSession::set_soft_strength(LayerRef layer, const Json& value) {
  Layer* found = _layer_of(layer);
  if (!found) return std::nullopt;
  found->soft_strength =
      value.is_null() ? std::nullopt : std::optional(app::matte_review::clamp_strength(value));
  return found->soft_strength;
}

// The pointer leads into the layer itself. It must not be used after clear_carried_trimap_marks or
// reset_trimap_marks, which destroy the carry.
const TrimapCarry* SegSession::trimap_carry(LayerRef layer) const {
  const Layer* found = _layer_of(layer);
  return found && found->trimap_carry ? &*found->trimap_carry : nullptr;
}

bool SegSession::trimap_carried_on(LayerRef layer, long long frame_index) const {
  const TrimapCarry* carry = trimap_carry(layer);
  return carry && carry->on(frame_index);
}

std::string SegSession::trimap_frame_signature(LayerRef layer, long long frame_index) const {
  const Layer* found = _layer_of(layer);
  return found ? frame_signature(*found, frame_index) : std::string();
}

// Takes a carried picture off by listing its frame in dropped; the picture entry itself stays.
// Returns false if the frame has no live picture, so a second call changes nothing.
bool SegSession::_drop_carried_trimap_frame(Layer& layer, long long frame_index) {
  if (!layer.trimap_carry || !layer.trimap_carry->on(frame_index)) return false;
  std::vector<long long>& dropped = layer.trimap_carry->dropped;
  // Going through a set keeps dropped sorted and free of duplicates: {6} with frame 3 added
  // becomes {3, 6}.
  std::set<long long> frames(dropped.begin(), dropped.end());
  frames.insert(frame_index);
  dropped.assign(frames.begin(), frames.end());
  return true;
}

std::vector<long long> SegSession::drop_carried_trimap_frames(LayerRef layer) {
  Layer* found = _layer_of(layer);
  if (!found || !found->trimap_carry) return {};
  // The live frames are collected before the loop, because each drop takes a frame out of that
  // list. They are also the answer to the caller.
  const std::vector<long long> live = found->trimap_carry->live_frames();
  for (long long frame : live) _drop_carried_trimap_frame(*found, frame);
  return live;
}

bool SegSession::add_trimap_mark(LayerRef layer, long long frame_index, TrimapMark mark) {
  Layer* found = _layer_of(layer);
  if (!found) return false;
  // Creates the frame's list on the first mark. New marks go to the end, which is the order
  // undo_trimap_mark relies on.
  found->trimap_marks[frame_index].push_back(std::move(mark));
  return true;
}

bool SegSession::remove_trimap_mark(LayerRef layer, long long frame_index, long long index) {
  Layer* found = _layer_of(layer);
  if (!found) return false;
  auto it = found->trimap_marks.find(frame_index);
  if (it == found->trimap_marks.end()) return false;
  std::vector<TrimapMark>& list = it->second;
  // A negative index is refused, not counted from the end.
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return false;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  // A frame without marks must have no entry, or _trimap_frames_of_note would go on listing it.
  if (list.empty()) found->trimap_marks.erase(it);
  return true;
}

// Takes back one thing per call: the newest drawn mark, or, once no marks are left, the carried
// picture. Returns 1 if something was taken and 0 if not.
long long SegSession::undo_trimap_mark(LayerRef layer, long long frame_index) {
  Layer* found = _layer_of(layer);
  if (!found) return 0;
  auto it = found->trimap_marks.find(frame_index);
  if (it != found->trimap_marks.end() && !it->second.empty()) {
    it->second.pop_back();
    if (it->second.empty()) found->trimap_marks.erase(it);
    return 1;
  }
  return _drop_carried_trimap_frame(*found, frame_index) ? 1 : 0;
}

// Returns how many things were removed, with the carried picture counted as one: three marks and a
// picture give 4. The done stamp is left alone, so a frame that was stamped then reads as removed.
long long SegSession::clear_trimap_marks(LayerRef layer, long long frame_index) {
  Layer* found = _layer_of(layer);
  if (!found) return 0;
  long long removed = 0;
  if (auto it = found->trimap_marks.find(frame_index); it != found->trimap_marks.end()) {
    removed = static_cast<long long>(it->second.size());
    found->trimap_marks.erase(it);
  }
  if (_drop_carried_trimap_frame(*found, frame_index)) ++removed;
  return removed;
}

// ---------------------------------------------------------------- states and stamps

std::string_view SegSession::trimap_marks_state(LayerRef layer, long long frame_index) const {
  const Layer* found = _layer_of(layer);
  if (!found) return marks::STATE_NONE;
  return state_of(frame_signature(*found, frame_index), done_stamp(*found, frame_index));
}

// Stamped frames are included even if they hold nothing now. Without them a frame whose marks were
// deleted would not be reported as waiting, and its old stamp could not be cleared.
std::vector<long long> SegSession::_trimap_frames_of_note(const Layer& layer) {
  std::set<long long> frames;
  for (const auto& entry : layer.trimap_marks) frames.insert(entry.first);
  for (const auto& entry : layer.trimap_marks_done) frames.insert(entry.first);
  if (layer.trimap_carry) {
    for (long long frame : layer.trimap_carry->live_frames()) frames.insert(frame);
  }
  return {frames.begin(), frames.end()};
}

std::vector<long long> SegSession::trimap_marks_waiting(LayerRef layer) const {
  const Layer* found = _layer_of(layer);
  if (!found) return {};
  std::vector<long long> waiting;
  for (long long frame : _trimap_frames_of_note(*found)) {
    const std::string_view state =
        state_of(frame_signature(*found, frame), done_stamp(*found, frame));
    if (state == marks::STATE_PENDING || state == marks::STATE_REMOVED) waiting.push_back(frame);
  }
  return waiting;
}

std::vector<long long> SegSession::stamp_trimap_marks_done(LayerRef layer,
                                                           const StampTrimapOptions& options) {
  Layer* found = _layer_of(layer);
  if (!found) return {};
  std::vector<long long> changed;
  // The loop runs over a separate list of frames, so erasing and adding stamps inside it cannot
  // upset the iteration.
  for (long long frame : _trimap_frames_of_note(*found)) {
    // Both ends belong to the range, and an end that is not given is open.
    if ((options.first && frame < *options.first) || (options.last && frame > *options.last)) {
      continue;
    }
    // A caller can pass the text a result was really made with. If the marks have changed since,
    // that text differs from the present signature and the frame stays pending.
    const std::string stamp =
        options.made_with ? *options.made_with : frame_signature(*found, frame);
    if (stamp == done_stamp(*found, frame)) continue;
    // A stamp is never empty: a frame left with nothing loses its stamp.
    if (stamp.empty()) {
      found->trimap_marks_done.erase(frame);
    } else {
      found->trimap_marks_done[frame] = stamp;
    }
    changed.push_back(frame);
  }
  return changed;
}

// ---------------------------------------------------------------- carry record

std::vector<long long> SegSession::record_trimap_carry(
    LayerRef layer, const std::map<long long, std::string>& stamps,
    const std::set<long long>& answered, const std::set<long long>& key_frames,
    const TrimapCarryOptions& options) {
  Layer* found = _layer_of(layer);
  if (!found) return {};
  // The carry is created even when stamps is empty, so a call for a known layer leaves one behind.
  if (!found->trimap_carry) found->trimap_carry = TrimapCarry();
  TrimapCarry& carry = *found->trimap_carry;
  std::set<long long> changed;
  for (const auto& [frame, signature] : stamps) {
    // The token must be read before anything is edited, since the comparison at the end of the
    // step decides whether the frame is reported as changed.
    const std::optional<std::string> before = carry.token_of(frame);
    if (std::find(carry.dropped.begin(), carry.dropped.end(), frame) != carry.dropped.end()) {
      std::erase(carry.dropped, frame);
      // The old picture has to go together with the dropped entry, or lifting the drop would bring
      // it back to life.
      carry.pictures.erase(frame);
    }
    // A plain key keeps the picture it holds: its own marks are what was carried.
    const bool plain_key = key_frames.contains(frame) && !is_region_signature(signature);
    // Other frames take the new signature as their picture if they were answered and lose their
    // picture if not. A region key is treated like these frames.
    if (!plain_key) {
      if (answered.contains(frame)) {
        carry.pictures[frame] = signature;
      } else {
        carry.pictures.erase(frame);
      }
    }
    // The stamp is recorded for unanswered frames and plain keys as well, so a later republish can
    // find it.
    carry.stamps[frame] = signature;
    if (carry.token_of(frame) != before) changed.insert(frame);
  }
  // Worked out after the loop, so it covers the stamps just written as well as those of earlier
  // walks. One region stamp is enough to end the protection of key frames below.
  const bool spatial = std::any_of(carry.stamps.begin(), carry.stamps.end(), [](const auto& entry) {
    return is_region_signature(entry.second);
  });
  for (long long frame : options.republished) {
    // Frames of this walk were settled above, and key frames keep their picture unless the carry
    // is spatial.
    if (stamps.contains(frame) || (!spatial && key_frames.contains(frame))) continue;
    const std::optional<std::string> before = carry.token_of(frame);
    if (answered.contains(frame)) {
      auto stamp = carry.stamps.find(frame);
      // Looked up with find so that no stamp is created for a frame no walk has stamped. With
      // publication "p2", a stamp "s1" gives "s1|p2" and a missing one gives "|p2", so the token
      // changes with the publication.
      const std::string recorded = stamp == carry.stamps.end() ? std::string() : stamp->second;
      carry.pictures[frame] = recorded + "|" + options.publication;
    } else {
      carry.pictures.erase(frame);
    }
    if (carry.token_of(frame) != before) changed.insert(frame);
  }
  return {changed.begin(), changed.end()};
}

// Removes the whole record, including stamps and dropped frames, and returns the frames that were
// live. Drawn marks and done stamps stay.
std::vector<long long> SegSession::clear_carried_trimap_marks(LayerRef layer) {
  Layer* found = _layer_of(layer);
  if (!found || !found->trimap_carry) return {};
  const std::vector<long long> live = found->trimap_carry->live_frames();
  found->trimap_carry.reset();
  return live;
}

std::vector<long long> SegSession::carried_trimap_frames(LayerRef layer) const {
  const TrimapCarry* carry = trimap_carry(layer);
  return carry ? carry->live_frames() : std::vector<long long>();
}

std::vector<long long> SegSession::reset_trimap_marks(LayerRef layer) {
  Layer* found = _layer_of(layer);
  if (!found) return {};
  // Collected before the clearing, while the marks and the carry can still be read. Done stamps
  // are kept, so frames that had one now count as removed and waiting.
  const std::vector<long long> noted = _trimap_frames_of_note(*found);
  found->trimap_marks.clear();
  found->trimap_carry.reset();
  return noted;
}

}  // namespace twk::seg_session
