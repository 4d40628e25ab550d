// Many sources at once: 64 different files decoded by 64 live sources
// spread over 8 threads, every source opened before any row is read and
// rows interleaved among the sources of each thread, deliver byte for byte
// what decoding the same files one by one delivers. Run under
// ThreadSanitizer, it also shows that the sources share nothing.
#include "counting.h"
#include "decode.h"
#include "memcheck.h"
#include "model.h"
#include "plugin.h"
#include "stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tgarig;
using tgahost::MemoryStream;

namespace {

constexpr int kThreads = 8;
constexpr int kSourcesPerThread = 8;
constexpr int kSources = kThreads * kSourcesPerThread;
// Each source reads its picture twice: the second pass after a restart,
// while the other sources are mid-picture.
constexpr int kPasses = 2;

// Sixty-four different files: every accepted type and depth, raw and
// run-length, both row orders, all three kinds of content, and sizes from
// one pixel to pictures several work buffers long.
std::vector<Picture> pictures() {
  struct Kind {
    int imageType, pixelDepth, colormapLength;
  };
  const Kind kinds[] = {
      {1, 8, 256}, {1, 8, 17},  {3, 8, 0},   {3, 8, 40},
      {2, 15, 0},  {2, 16, 0},  {2, 24, 0},  {2, 32, 0},
      {9, 8, 256}, {9, 8, 5},   {11, 8, 0},  {11, 8, 40},
      {10, 15, 0}, {10, 16, 0}, {10, 24, 0}, {10, 32, 0},
  };
  const int sizes[][2] = {{1, 1}, {37, 5}, {300, 41}, {641, 27}};
  const Content contents[] = {Content::Photo, Content::Flat, Content::Noise};
  std::vector<Picture> out;
  for (int i = 0; i < kSources; ++i) {
    const Kind &k = kinds[i % 16];
    Picture p;
    p.imageType = k.imageType;
    p.pixelDepth = k.pixelDepth;
    p.colormapLength = k.colormapLength;
    p.width = sizes[(i / 16 + i) % 4][0];
    p.height = sizes[(i / 16 + i) % 4][1];
    p.topDown = (i / 2) % 2 == 1;
    p.content = contents[i % 3];
    p.split = i % 5 == 0 ? RleSplit::AtRowEnds : RleSplit::AcrossRows;
    p.seed = 1000 + static_cast<std::uint64_t>(i);
    out.push_back(p);
  }
  return out;
}

// What one decode produced: the info record's fields and every pass.
struct Outcome {
  bool started = false;
  bool released = false; // every block, object and palette came back once
  int width = 0, height = 0, colorModel = 0;
  std::string error;
  std::vector<tgahost::Image> passes;
};

tgahost::Image describe(const ImageObject *obj) {
  tgahost::Image image = tgahost::describeImage(obj->desc);
  image.pixels.assign(static_cast<std::size_t>(image.bytesPerRow) *
                          static_cast<std::size_t>(image.height),
                      0);
  return image;
}

// One live source, driven a row at a time.
class Live {
public:
  explicit Live(const Bytes &file) : stream_(file.data(), file.size()) {
    std::memset(&info_, 0, sizeof info_);
    info_.services = services_.table();
  }
  ~Live() { finish(); }
  Live(const Live &) = delete;
  Live &operator=(const Live &) = delete;

  // startSrcTGA and the first hand-out; false on failure.
  bool start() {
    src_ = plugin().startSrcTGA(stream_.table(), &info_);
    if (!src_) return fail("the plug-in rejected the file");
    out_.started = true;
    out_.width = info_.width;
    out_.height = info_.height;
    out_.colorModel = info_.colorModel;
    return handOut();
  }

  // Reads one row, or finishes the pass (restarting for the next one);
  // false once the source is done or has failed.
  bool step() {
    if (!obj_) return false;
    switch (rows_->step()) {
    case tgahost::RowStep::Row:
      return true;
    case tgahost::RowStep::End:
      break;
    default:
      return fail(rows_->error());
    }
    services_.disposeObject(obj_);
    obj_ = nullptr;
    if (static_cast<int>(out_.passes.size()) == kPasses) return false;
    if (!src_->restart(src_, 1)) return fail("the restart failed");
    return handOut();
  }

  // Shuts the source down and notes whether it released everything.
  void finish() {
    if (obj_) services_.disposeObject(obj_);
    obj_ = nullptr;
    if (src_) plugin().shutDownTGAsrc(src_);
    src_ = nullptr;
    out_.released = services_.allReleased() && services_.badReleases() == 0;
  }

  const Outcome &outcome() const { return out_; }

private:
  bool handOut() {
    obj_ = plugin().getTGAobject(src_);
    if (!obj_ || tgahost::objectKind(obj_) != OBJ_IMAGE)
      return fail("the plug-in handed out no image");
    out_.passes.push_back(describe(obj_));
    collect_.image = &out_.passes.back();
    rows_.reset(new tgahost::RowLoop(&obj_->desc, &memcheck_));
    return true;
  }
  bool fail(const std::string &why) {
    out_.error = why;
    if (obj_) services_.disposeObject(obj_);
    obj_ = nullptr;
    return false;
  }

  MemoryStream stream_;
  CountingServices services_;
  SrcInfo info_;
  SrcHeader *src_ = nullptr;
  ImageObject *obj_ = nullptr;
  // Each delivered row into the pass's picture, checked by the memory
  // checkers first.
  struct Collect : tgahost::RowHook {
    tgahost::Image *image = nullptr;
    bool rowDelivered(const tgahost::RowCall &c) override {
      if (c.bytes)
        std::memcpy(
            &image->pixels[static_cast<std::size_t>(c.number) * c.bytes], c.row,
            c.bytes);
      return true;
    }
  } collect_;
  tgarig::MemcheckRows memcheck_{&collect_};
  std::unique_ptr<tgahost::RowLoop> rows_;
  Outcome out_;
};

// The same decode, one file after the other, through the SDK's decode driver.
Outcome decodeAlone(const Bytes &file) {
  MemoryStream stream(file.data(), file.size());
  CountingServices services;
  tgahost::DecodeOptions options;
  options.passes = kPasses;
  const tgahost::DecodeResult r = tgarig::decodeChecked(
      plugin(), stream.table(), services.table(), options);
  Outcome out;
  out.started = r.status != tgahost::DecodeStatus::Rejected;
  out.error = r.error;
  out.width = r.image.width;
  out.height = r.image.height;
  out.colorModel = r.image.colorModel;
  // decode() has already checked that the passes agree.
  if (r.ok()) out.passes.assign(kPasses, r.image);
  return out;
}

// Lets every thread through once all of them have arrived.
class Gate {
public:
  explicit Gate(int count) : waiting_(count) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [this] { return waiting_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable open_;
  int waiting_;
};

} // namespace

TEST(Concurrency, SixtyFourSourcesOnEightThreadsMatchSequentialDecodes) {
  plugin(); // load it before the threads start
  const std::vector<Picture> pics = pictures();
  std::vector<Generated> files;
  for (const Picture &p : pics)
    files.push_back(generate(p));

  std::vector<Outcome> alone;
  for (int i = 0; i < kSources; ++i) {
    alone.push_back(decodeAlone(files[static_cast<std::size_t>(i)].bytes));
    // The sequential decode is itself right, so agreement means something.
    const Outcome &o = alone.back();
    ASSERT_TRUE(o.error.empty()) << "file " << i << ": " << o.error;
    ASSERT_TRUE(o.passes[0].pixels ==
                files[static_cast<std::size_t>(i)].expected)
        << "file " << i;
  }

  std::vector<std::unique_ptr<Live>> live(kSources);
  for (int i = 0; i < kSources; ++i)
    live[static_cast<std::size_t>(i)] =
        std::make_unique<Live>(files[static_cast<std::size_t>(i)].bytes);

  // Every source is opened before any row of any source is read, and none
  // is shut down before every thread has read all of its rows.
  Gate allStarted(kThreads), allRead(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Live *mine[kSourcesPerThread];
      for (int k = 0; k < kSourcesPerThread; ++k) {
        mine[k] =
            live[static_cast<std::size_t>(t * kSourcesPerThread + k)].get();
        mine[k]->start();
      }
      allStarted.arriveAndWait();
      // A row from each unfinished source in turn.
      bool busy[kSourcesPerThread];
      int left = kSourcesPerThread;
      for (bool &b : busy)
        b = true;
      while (left > 0)
        for (int k = 0; k < kSourcesPerThread; ++k)
          if (busy[k] && !mine[k]->step()) {
            busy[k] = false;
            --left;
          }
      allRead.arriveAndWait();
      for (Live *l : mine)
        l->finish();
    });
  for (std::thread &th : threads)
    th.join();

  for (int i = 0; i < kSources; ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    const Outcome &a = alone[static_cast<std::size_t>(i)];
    const Outcome &b = live[static_cast<std::size_t>(i)]->outcome();
    ASSERT_TRUE(b.error.empty()) << b.error;
    EXPECT_TRUE(b.released);
    EXPECT_EQ(b.width, a.width);
    EXPECT_EQ(b.height, a.height);
    EXPECT_EQ(b.colorModel, a.colorModel);
    ASSERT_EQ(b.passes.size(), a.passes.size());
    for (std::size_t pass = 0; pass < a.passes.size(); ++pass) {
      const tgahost::Image &x = a.passes[pass], &y = b.passes[pass];
      EXPECT_EQ(y.bitsPerPixel, x.bitsPerPixel);
      EXPECT_EQ(y.bytesPerRow, x.bytesPerRow);
      EXPECT_EQ(y.topDown, x.topDown);
      EXPECT_TRUE(y.palette == x.palette) << "pass " << pass + 1;
      EXPECT_TRUE(y.pixels == x.pixels) << "pass " << pass + 1;
    }
  }
}
