#pragma once
// Hand-over of the read-back bird's-eye picture from the render thread to
// the start-line detection and the lane thread. Each hand-shake has its own
// picture, so one consumer's read-back never replaces the other's frame; the
// one lane lock also guards the lane-line results and the lane thresholds.

#include <opencv2/core.hpp>

#include <functional>
#include <mutex>

enum BirdConsumer { kBirdStartline, kBirdLane };

extern std::mutex AvmLaneMutex;

// Render side: when the consumer's slot is free (and, for the start-line
// detection, a frame is wanted) and no round holds the lane lock, read()
// gives the picture in read-back order; it becomes bev_img and the
// consumer's frame, and the consumer's ready flag is set. False when nothing
// was handed over.
bool AvmOfferBirdFrame(BirdConsumer consumer, const std::function<cv::Mat()>& read);

// Consumer side, with AvmLaneMutex held and the consumer's ready flag 1.
cv::Mat AvmTakenBirdFrame(BirdConsumer consumer);
