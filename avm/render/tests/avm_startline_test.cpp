// Start-line detection for command 93 on frames of a fake render thread,
// fixLaneLine, and the lane thread beside it.
#include "AvmBirdFrame.h"
#include "AvmLaneThread.h"
#include "AvmStartline.h"
#include "avm_lane_fixture.h"
#include "avm_test_root.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <opencv2/imgcodecs.hpp>

namespace {

// The render thread as the detection sees it: every frameEvery-th sleep of
// the polling the bird view is read back (in read-back order).
struct FakeRender {
    // The sleep hook is a plain function without an object, so it finds the running fake through
    // this pointer.
    static FakeRender* current;
    cv::Mat upright;
    int frameEvery = 1;
    int sleeps = 0;
    std::function<void()> onFirstSleep;
    std::function<void()> afterFrame;

    static void sleep(uint32_t ms) {
        FakeRender& r = *current;
        EXPECT_EQ(ms, 40u);
        // The counter is raised before the callback runs and before any frame is offered, so a
        // callback here acts while the detection is still waiting for its first picture.
        if (r.sleeps++ == 0 && r.onFirstSleep) {
            r.onFirstSleep();
        }
        // The test for a positive frameEvery comes first, since 0 stands for no frames and would
        // otherwise divide by zero. With 24 the frames come on sleeps 24, 48, 72 and so on.
        if (r.frameEvery > 0 && r.sleeps % r.frameEvery == 0) {
            cv::Mat back;
            // Flip code 0 reverses the rows, giving the bottom row first as a GL read-back does.
            cv::flip(r.upright, back, 0);
            AvmOfferBirdFrame(kBirdStartline, [&back] { return back; });
            if (r.afterFrame) {
                r.afterFrame();
            }
        }
    }
};
FakeRender* FakeRender::current = nullptr;

// Polls without sleeping and gives up after 20 seconds, so a stuck lane thread fails the test
// instead of hanging it.
bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        sched_yield();
    }
    return true;
}

// Runs the detection on the test's own thread: its sleeps call FakeRender, which offers frames in
// between, so no real time passes and the number of sleeps is exact.
class AvmStartline : public ::testing::Test {
protected:
    void SetUp() override {
        AvmLaneSetUp(*pViewParam);
        // These are globals, so values from an earlier test would remain; the lane thread test
        // relies on starting without them.
        HoughLinesP1 = HoughLinesP2 = HoughLinesP3 = 0;
        render.upright = AvmStripePicture(AvmStartStripes());
        // Set before the hook is installed, because the hook dereferences it at once.
        FakeRender::current = &render;
        AvmSetStartlineSleep(FakeRender::sleep);
    }
    // The fake is destroyed with the fixture, so its sleep function must not stay installed.
    void TearDown() override { AvmSetStartlineSleep(nullptr); }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        // Looks at the top level alone, which leaves out the avm directory; the names are sorted
        // because directory order is unspecified.
        for (const auto& e : std::filesystem::directory_iterator(root.path("/sdcard"))) {
            if (e.is_regular_file()) {
                names.push_back(e.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    AvmTestRoot root;
    ViewParam& p = *pViewParam;
    FakeRender render;
};

TEST_F(AvmStartline, first_frame_passing_writes_files_numbered_0) {
    // a mark at the top of the upright picture, inside the area
    render.upright(cv::Rect(170, 0, 20, 10)).setTo(cv::Scalar(255, 255, 255, 255));
    EXPECT_EQ(AvmStartlineDetect(), 1);
    EXPECT_EQ(render.sleeps, 1);
    EXPECT_EQ(p.startlineFrameWanted.load(), 0);
    EXPECT_EQ(p.startlineFrameReady.load(), 0);
    // Two edges for each of six lane lines: line k has its left edge at 2 * (k - 1) and its right
    // edge one after it.
    for (int j = 0; j < 12; j++) {
        EXPECT_EQ(p.laneEdgeFound[j], 1) << j;
    }
    EXPECT_EQ(p.laneMinWidthPx, 6);
    EXPECT_EQ(p.laneMaxWidthPx, 24);
    EXPECT_EQ(p.laneShortLengthPx, 31);
    EXPECT_EQ(p.laneLongLengthPx, 186);
    EXPECT_EQ(HoughLinesP1, 26);
    EXPECT_EQ(files(), (std::vector<std::string>{"ori_0.bmp", "result_0.bmp"}));
    const cv::Mat ori = cv::imread(root.path("/sdcard/ori_0.bmp"), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(ori.empty());
    EXPECT_EQ(ori.at<uint8_t>(2, 180), 255) << "ori is upright";
    // Row 597 is where row 2 would land if a 600 row picture were upside down, so the white mark
    // must not show here.
    EXPECT_EQ(ori.at<uint8_t>(597, 180), 60);
    // fixLaneLine gave both sides one width and the stripes keep their centre
    const float a = p.laneEdges[1][0] - p.laneEdges[0][0], b = p.laneEdges[3][0] - p.laneEdges[2][0];
    EXPECT_NEAR(a, b, 1e-3);
    // 25 ground units at 600 / 963 pixels per unit are about 15.6 pixels.
    EXPECT_NEAR(a, 25 * 600 / 963.0, 2.5);
}

TEST_F(AvmStartline, rounds_that_fail_end_at_91_or_with_the_poll_budget) {
    const struct {
        int frameEvery;
        const char* ori;
        int sleeps;
    } cases[] = {{1, "ori_91.bmp", 91}, {24, "ori_30.bmp", 720}};
    // The picture has no stripes, so each round fails. A frame on every sleep gives 91 rounds in
    // 91 sleeps; one on every 24th gives 30 rounds in 30 * 24 = 720 sleeps. The file number is the
    // count of failed rounds, as a pass on the first frame gives 0.
    for (const auto& c : cases) {
        // Clears the previous case's pictures, or the count of two files below would include them.
        std::filesystem::remove_all(root.path("/sdcard/"));
        std::filesystem::create_directories(root.path("/sdcard/avm"));
        render.upright = AvmStripePicture({});
        render.frameEvery = c.frameEvery;
        render.sleeps = 0;
        EXPECT_EQ(AvmStartlineDetect(), 0);
        EXPECT_EQ(render.sleeps, c.sleeps) << c.ori;
        EXPECT_TRUE(root.exists(std::string("/sdcard/") + c.ori)) << c.ori;
        EXPECT_EQ(files().size(), 2u) << c.ori;
    }
}

TEST_F(AvmStartline, no_frame_writes_no_picture_and_reports_0) {
    render.frameEvery = 0;
    p.laneEdgeFound[0] = p.laneEdgeFound[2] = 1;  // an earlier detection's
    EXPECT_EQ(AvmStartlineDetect(), 0);
    // 750 sleeps of 40 ms make a budget of 30 seconds.
    EXPECT_EQ(render.sleeps, 750);
    EXPECT_EQ(files(), std::vector<std::string>{});
    EXPECT_EQ(p.startlineFrameWanted.load(), 0);
    // a frame of no size is no picture either
    render.upright = cv::Mat();
    render.frameEvery = 1;
    render.sleeps = 0;
    AvmOfferBirdFrame(kBirdStartline, [] { return cv::Mat(); });
    EXPECT_EQ(AvmStartlineDetect(), 0);
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(AvmStartline, found_first_lane_lines_report_1_without_the_stop_test) {
    // stripes in the top zone only: lane lines 1 and 2, not the others
    render.upright.rowRange(80, 600).setTo(cv::Scalar(60, 60, 60, 255));
    EXPECT_EQ(AvmStartlineDetect(), 1);
    EXPECT_TRUE(root.exists("/sdcard/result_91.bmp"));
    EXPECT_EQ(p.laneEdgeFound[4] + p.laneEdgeFound[8], 0);
}

TEST_F(AvmStartline, second_request_during_a_detection_is_refused) {
    // Starts at -1, so a 0 afterwards proves that the nested call ran and returned. It is made
    // from inside the first detection's sleep, so waiting for the first to finish would never end.
    int second = -1;
    render.onFirstSleep = [&second] { second = AvmStartlineDetect(); };
    EXPECT_EQ(AvmStartlineDetect(), 1);
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(AvmStartlineRunning());
    render.onFirstSleep = nullptr;
    render.sleeps = 0;
    EXPECT_EQ(AvmStartlineDetect(), 1) << "the next one runs";
}

TEST_F(AvmStartline, lane_read_back_leaves_the_detections_frame_alone) {
    // view 60 drawn while the detection holds its frame
    render.afterFrame = [] {
        const cv::Mat blank = AvmStripePicture({});
        AvmOfferBirdFrame(kBirdLane, [&blank] { return blank; });
    };
    EXPECT_EQ(AvmStartlineDetect(), 1);
    EXPECT_EQ(p.ldwFrameReady.load(), 1);
    EXPECT_TRUE(root.exists("/sdcard/ori_0.bmp"));
}

TEST_F(AvmStartline, fix_lane_line_evens_out_stripe_widths) {
    struct Line {
        int k;
        float x1, x2, sum;  // left edge columns at top and bottom; width sum of one pair
        float width;        // stripe width at both ends
    };
    const struct {
        const char* why;
        std::vector<Line> lines;
        float wantLeft[2], wantRight[2];  // lane line 1 (and 2): left edge x1 and right edge x1 after
        float wantWidth2;
    } cases[] = {
        {"30 wide, target 20", {{1, 100, 100, 20, 30}}, {105, 125}, {0, 0}, 0},
        {"16 wide, target 20", {{1, 100, 100, 20, 16}}, {98, 118}, {0, 0}, 0},
        {"a = 2b, no merge", {{1, 100, 100, 40, 30}, {2, 300, 300, 20, 30}}, {95, 135}, {305, 325}, 20},
        {"a = 1.3b, merged", {{1, 100, 100, 26, 30}, {2, 300, 300, 20, 30}}, {103.5f, 126.5f}, {303.5f, 326.5f}, 23},
    };
    // Each stripe keeps its centre and takes its target width. 100 to 130 with target 20 has
    // centre 115 and becomes 105 to 125. Targets 40 and 20 are too far apart to merge; 26 and 20
    // are averaged to 23, giving 115 - 11.5 = 103.5 and 126.5.
    for (const auto& c : cases) {
        memset(p.laneEdges, 0, sizeof(p.laneEdges));
        memset(p.laneEdgeFound, 0, sizeof(p.laneEdgeFound));
        for (const Line& l : c.lines) {
            const int j = 2 * (l.k - 1);
            // An edge is x and y of its top end, then x and y of its bottom end.
            const float L[4] = {l.x1, 50, l.x2, 250}, R[4] = {l.x1 + l.width, 50, l.x2 + l.width, 250};
            memcpy(p.laneEdges[j], L, sizeof(L));
            memcpy(p.laneEdges[j + 1], R, sizeof(R));
            p.laneEdgeFound[j] = p.laneEdgeFound[j + 1] = 1;
            p.laneWidthSum[l.k - 1] = l.sum;
            // With a count of 1 the sum is itself the mean width, so the case's sum is the target.
            p.laneWidthCount[l.k - 1] = 1;
        }
        fixLaneLine();
        EXPECT_FLOAT_EQ(p.laneEdges[0][0], c.wantLeft[0]) << c.why;
        EXPECT_FLOAT_EQ(p.laneEdges[1][0], c.wantLeft[1]) << c.why;
        EXPECT_FLOAT_EQ(p.laneEdges[0][2], c.wantLeft[0]) << c.why << ", bottom";
        if (c.lines.size() > 1) {
            EXPECT_FLOAT_EQ(p.laneEdges[2][0], c.wantRight[0]) << c.why;
            EXPECT_FLOAT_EQ(p.laneEdges[3][0], c.wantRight[1]) << c.why;
            EXPECT_FLOAT_EQ(p.laneEdges[3][2] - p.laneEdges[2][2], c.wantWidth2) << c.why;
        }
    }
    // edges lengthened to the partner's rows: a vertical one keeps its x,
    // a sloped one runs along its own line
    memset(p.laneEdgeFound, 0, sizeof(p.laneEdgeFound));
    // The left edge spans rows 50 to 250 and must grow to the right one's 20 to 300, staying at x
    // = 100. At the top the pair is then 100 and 110, and a target of 20 around centre 105 makes
    // it 95 and 115: the sum stays 210 and the difference is 20.
    const float L[4] = {100, 50, 100, 250}, R[4] = {110, 20, 130, 300};
    memcpy(p.laneEdges[0], L, sizeof(L));
    memcpy(p.laneEdges[1], R, sizeof(R));
    p.laneEdgeFound[0] = p.laneEdgeFound[1] = 1;
    p.laneWidthSum[0] = 20;
    p.laneWidthCount[0] = 1;
    fixLaneLine();
    EXPECT_FLOAT_EQ(p.laneEdges[0][1], 20);
    EXPECT_FLOAT_EQ(p.laneEdges[0][3], 300);
    EXPECT_FLOAT_EQ(p.laneEdges[0][0] + p.laneEdges[1][0], 100 + 110);
    EXPECT_FLOAT_EQ(p.laneEdges[1][0] - p.laneEdges[0][0], 20);
}

// As the render thread does on view 60; the process keeps one thread.
void laneThreadOnce() {
    ASSERT_EQ(startLDW(), 0);
    EXPECT_EQ(pViewParam->ldwThreadStarted.load(), 1);
}

// Hands one frame to the lane thread and returns when it is done with it; false means the frame
// was refused or a wait ran out.
bool handLaneFrame(const cv::Mat& upright) {
    cv::Mat back;
    cv::flip(upright, back, 0);
    if (!waitFor([] { return pViewParam->ldwFrameReady.load() == 0; })) {
        return false;
    }
    // Read before the offer: the thread may finish at once, and a count taken later would already
    // include this frame, so the wait below would never see it grow.
    const int before = AvmLaneFrameCount();
    if (!AvmOfferBirdFrame(kBirdLane, [&back] { return back; })) {
        return false;
    }
    // Both conditions are needed, as the count and the freed slot are separate signals and the
    // next frame needs the slot empty.
    return waitFor([before] { return AvmLaneFrameCount() > before && pViewParam->ldwFrameReady.load() == 0; });
}

TEST_F(AvmStartline, lane_thread_before_any_detection_frees_its_slot_and_writes_no_file) {
    // set before the thread logs: its log shows whether a round ran
    const std::string log = root.path("/lane.log");
    setenv("HEADUNIT_LOG", log.c_str(), 1);
    p.ldwThreadStarted = 0;
    laneThreadOnce();
    // The count goes on for the whole process, so the file number below is worked out from this
    // value instead of a fixed one.
    const int first = AvmLaneFrameCount();
    ASSERT_TRUE(handLaneFrame(render.upright));
    EXPECT_EQ(files(), std::vector<std::string>{});
    LaneLines own{};
    AvmLaneThreadResults(own);
    EXPECT_EQ(own.laneEdgeFound[0], 0);
    {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("---------th_fn"), std::string::npos);
        // The line missing here is the sign that the frame was taken and released without a search
        // for lines.
        EXPECT_EQ(text.find("---------InsertSort"), std::string::npos) << "no round without Hough parameters";
    }
    // the debug switch writes the frame under the thread's own number
    AvmSetLaneFrameFiles(true);
    ASSERT_TRUE(handLaneFrame(render.upright));
    AvmSetLaneFrameFiles(false);
    // The first frame had number first and this one has first + 1: starting from 0, the file is
    // result_1.bmp.
    EXPECT_EQ(files(), std::vector<std::string>{"result_" + std::to_string(first + 1) + ".bmp"});
}

TEST_F(AvmStartline, lane_thread_results_stay_apart_from_the_start_lines) {
    p.ldwThreadStarted = 0;
    laneThreadOnce();
    // Comes before the lane frame because it sets the Hough parameters, without which the lane
    // thread would run no round, and fills the results that must stay untouched.
    ASSERT_EQ(AvmStartlineDetect(), 1);
    float edges[12][4];
    memcpy(edges, p.laneEdges, sizeof(edges));
    const float widthSum = p.laneWidthSum[0];
    // lines a little further out, which a shared result would take in
    ASSERT_TRUE(handLaneFrame(AvmStripePicture({{-160, -135, 200}, {135, 160, 200}})));
    LaneLines own{};
    AvmLaneThreadResults(own);
    // Shows that the thread did find a line; without this the comparison below would also hold for
    // a thread that did nothing.
    EXPECT_EQ(own.laneEdgeFound[0], 1);
    // Compared bit for bit, since even a small shift would mean that the lane thread wrote into
    // the start-line results.
    EXPECT_EQ(memcmp(edges, p.laneEdges, sizeof(edges)), 0);
    EXPECT_EQ(p.laneWidthSum[0], widthSum);
}

}  // namespace
