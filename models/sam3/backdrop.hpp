#pragma once
// What stands behind a moving object: the clip's background on each frame,
// made per pixel as the colour most of the frames some way before and after
// it agree on, each brought onto the frame along the camera's motion. Where
// an object moves against its background those frames no longer agree on
// it, so the frame's difference from its backdrop tells the object from
// whatever stands still in the scene: people standing in the object's own
// colours, a post it passes behind, the pavement a foot was just planted on.
// What stays put for most of the clip becomes backdrop itself, which the
// caller can see (the object then barely differs from its backdrop) and work
// without. An object that stands still only for a while is no backdrop:
// a still leaves out the object's own region where its mask there is known,
// and where it is not known (frames the walk has not reached, or lost the
// object on), the pixels where the object now is and the still looks as it
// does (the object may be standing there on it).
//
// The camera moves as one similarity a frame (shift, turn, zoom), found from
// corners tracked between neighbouring frames. A frame's stills are the
// frames of a fixed lattice within a fixed reach of it, on the tracker's
// working grid, read when first needed and kept while the frames asked for
// stay near them: a frame's backdrop never depends on frames far from it, nor
// on the clip's length.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace twk::models::sam3 {

class Backdrop {
 public:
  // A frame's stills lie at most this many frames from it.
  static constexpr int REACH = 45;
  // How many frames ahead of the one it steps a walk may `prepare`.
  static constexpr int READ_AHEAD_MOST = 4;

  // Reads every frame once through `read` (the frame's picture on the working
  // grid, 8-bit BGR), several at a time, for the camera's path; `read` is
  // kept for the stills, which it reads again as they are needed.
  Backdrop(int frames, std::function<cv::Mat(int frame)> read);

  // What is known of the object followed: its mask on a frame (0/255 on the
  // working grid, empty where it is not known) and where it is taken to be on
  // the frame asked for (0/255 over the window, empty where not known).
  struct Followed {
    std::function<cv::Mat(int frame)> mask;
    cv::Mat here;
  };

  // How far each pixel of `bgr` (frame `frame`'s working picture) over
  // `window` lies from its backdrop: the largest channel difference, 0..255
  // (float); -1 where too few stills reach the pixel. The stills leave out
  // what they may show of `object`.
  cv::Mat change(int frame, const cv::Mat& bgr, cv::Rect window, const Followed& object = {}) const;

  // Where the camera takes a pixel of frame `from` on frame `to` (a 2x3 map).
  cv::Matx23d carried(int from, int to) const;

  // Reads the stills frame `frame` takes that are not kept yet, so that its
  // `change` finds them read: a walk asks for the frames just ahead of the
  // one it steps, on threads of its own. A still that does not read is left
  // to `change`, which reports it.
  void prepare(int frame) const;

  // Frame `frame`'s picture when it is among the stills kept; empty otherwise.
  cv::Mat kept(int frame) const;

  // Whether the camera stood still over the whole clip.
  bool still_camera() const { return still_; }

 private:
  struct Brought {  // the frame's stills brought onto its window
    std::vector<cv::Mat> seen;     // 8-bit BGR
    std::vector<cv::Mat> reached;  // 255 where the still reaches and may show the ground
  };
  struct Ground {  // the colour the stills agree on, and where enough of them reach
    cv::Mat colour;
    cv::Mat known;
  };
  // The three phases of `change`: the stills brought onto the window, the
  // ground they agree on, and the frame's difference from that ground.
  Brought bring(int frame, const cv::Mat& bgr, cv::Rect window, const Followed& object) const;
  static Ground agreed(const Brought& brought_in, cv::Size window);
  cv::Mat difference(const cv::Mat& part, const Ground& ground) const;

  std::vector<int> samples(int frame) const;
  cv::Mat brought(int frame, const cv::Mat& bgr, cv::Rect window, int at, const cv::Mat& still, const cv::Mat& own,
                  cv::Mat& reach, cv::Mat& held) const;
  // The pictures of these lattice frames; with `let_go`, the stills out of their reach go.
  std::vector<cv::Mat> stills(const std::vector<int>& frames, bool let_go) const;

  std::function<cv::Mat(int frame)> read_;
  std::vector<cv::Matx33d> to_first_;  // frame -> frame 0's coordinates
  mutable std::mutex guard_;
  mutable std::map<int, cv::Mat> stills_;  // the lattice's frames read and kept
  bool still_ = true;
};

}  // namespace twk::models::sam3
