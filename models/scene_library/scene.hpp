#pragma once
// Test clips with a known answer, composed from real photographs: actors cut
// out of photographs (a figure with swinging legs, a hairy body with strands
// finer than a pixel, a post with a sign) over a photographed background, under
// a lighting change, sensor noise and JPEG compression, as footage arrives.
// Every frame comes with its truth: each actor's alpha and visible mask after
// what stands in front of it, the target's legs, and the frame as it would have
// been shot without the target. A scene is made from its parameters and a seed
// alone, frame by frame, so long clips at full HD need no memory for the clip.
// For the models' tests and the benchmarks only.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace twk::models::scene_library {

// The folder the photographs are read from (the sample pictures of Debian's
// python3-skimage, which scripts/install-deps installs).
std::filesystem::path photo_folder();

// A photograph of that folder by its stem ("chelsea", "coffee", ...), as 8-bit
// BGR (grey pictures with three equal channels); RuntimeError naming the file
// and the package when it is missing. Read once a process.
const cv::Mat& photo(const std::string& name);

enum class Shape {
  walker,      // head, jacket, two legs swinging about the hips, two arms against them
  hairy_body,  // a body with hair-like strands and soft-edged leaves on its outline
  signpost,    // a thin post with a sign at its top
  bust,        // hair, a face, a neck and a dress, each in colours of its own part of the texture
  block,       // a square `height` a side about its middle
  disc,        // a disc `height` across about its middle
};

struct Actor {
  Shape shape = Shape::walker;
  // Where its colours come from: a photograph and the point of it, as
  // fractions, that the actor's middle shows.
  std::string texture = "chelsea";
  cv::Point2d texture_at{0.5, 0.5};
  // Pixels at the frame's size. `at` is the middle of the feet for a walker or
  // a signpost and the body's centre for a hairy body, in the world: the camera
  // pans over it. `height` is the whole actor's.
  cv::Point2d at;
  double height = 100;
  cv::Point2d velocity{0, 0};  // px a frame
  double swing = 0;            // radians each way a leg swings about the hip
  int stride_frames = 16;      // frames of one full swing back and forth
  double stride_phase = 0;     // radians, where in its stride the actor starts
  // When set, where the anchor is on each frame, px from `at` (the last one
  // holds after it), in place of `velocity` times the frame: an actor who
  // stops, starts or sways. A walker's legs then swing with the ground he
  // covers, a stride each `stride_frames` of `velocity`'s pace.
  std::vector<cv::Point2d> path;
  // When set, how far a bust's head (its hair and face) stands from its place
  // on each frame, px: a head that turns against its body.
  std::vector<cv::Point2d> head_path;
  // When set, one colour (8-bit BGR) over the whole actor in place of the
  // texture's: a flat-coloured object, which shows no motion inside itself.
  std::optional<cv::Scalar> flat;
};

struct Spec {
  cv::Size size{640, 480};
  int frames = 1;
  int seed = 1;
  std::string background = "motorcycle_left";
  cv::Point2d background_at{0.5, 0.5};  // the point of the photograph the first frame's middle shows
  double pan = 0;        // px a frame the camera moves right (the world moves left)
  double light = 0;      // the brightness of the last frame over the first's, less one
  double noise = 0;      // sensor noise, standard deviation in 8-bit levels
  int jpeg_quality = 0;  // 0 keeps the frames lossless; else each frame through JPEG at this quality
  // 0..1: how far the target's mean colour is pulled toward the background's,
  // so that the two sides' colours overlap as much as their variation says.
  double overlap = 0;
  std::vector<Actor> actors;  // from the back to the front
  int target = 0;             // the actor tracked, matted or removed
};

// What a user gives on the first frame: plus pins on the target's parts (head,
// chest, a leg), minus pins at the corners of its box grown by a quarter, and
// the box; pixels at the frame's size.
struct Prompt {
  std::vector<cv::Point2d> plus;
  std::vector<cv::Point2d> minus;
  cv::Rect2d box;
};

struct Frame {
  cv::Mat image;                 // 8-bit BGR, as the camera delivers it
  std::vector<cv::Mat> alpha;    // float 0..1 per actor: what shows of it after those in front
  std::vector<cv::Mat> visible;  // 8-bit 0/255 per actor: its alpha above one half
  cv::Mat legs;                  // 8-bit 0/255: the target's visible legs (empty when it is no walker)
  cv::Mat head;                  // 8-bit 0/255: the target's visible hair and face (empty when it is no bust)
  cv::Mat background;            // 8-bit BGR: the frame shot without the target
};

class Scene {
 public:
  explicit Scene(Spec spec);

  const Spec& spec() const { return spec_; }
  Frame frame(int index) const;
  Prompt prompt() const;

 private:
  // One rigid piece of an actor in a frame: its alpha and colours over its
  // region of the frame.
  struct Piece {
    cv::Rect roi;
    cv::Mat alpha;
    cv::Mat colour;
    bool leg = false;
    bool head = false;
  };
  // An actor in a frame: its alpha, its colours premultiplied by it and the
  // shares of the alpha that are legs and head, over the region of the frame it covers.
  struct Layer {
    cv::Rect roi;
    cv::Mat alpha;
    cv::Mat colour;
    cv::Mat legs;
    cv::Mat head;
  };
  std::vector<Piece> pieces(std::size_t actor, int index) const;
  Layer layer(std::size_t actor, int index) const;
  double camera_x(int index) const;  // how far right the camera has moved over the world
  cv::Point2d anchor(const Actor& actor, int index) const;
  double stride_time(const Actor& actor, int index) const;  // frames of its pace the actor has walked
  cv::Mat world_view(int index) const;

  Spec spec_;
  cv::Mat world_;  // the background photograph at the frame's scale, wide enough for the pan
  std::vector<cv::Mat> textures_;  // each actor's colours, float BGR
};

}  // namespace twk::models::scene_library
