/*
 * Plain data passed by value between the facade, the two bridges and the JSON converters. The enum
 * numbers are shared with the vendor library, which is why they are fixed explicitly.
 */
#pragma once
// Value records that describe cameras and their abilities, and the JSON
// texts the Java host receives for them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Pelix {

enum CameraCaptureType : int32_t {
    CAMERA_CAPTURE_TYPE_ANDROID = 1,  // run by the Java host
    CAMERA_CAPTURE_TYPE_NATIVE = 2,   // of the vendor camera handler library
};

// These values must stay apart from those of CameraStreamType: a vendor ability carries one
// dataType number, and CameraAbilityConvert tells by it whether 1 or 2 (stream) or 4 or 17 (frame)
// is meant.
enum CameraFrameType : int32_t {
    CAMERA_FRAME_TYPE_RGB565 = 4,
    CAMERA_FRAME_TYPE_NV21 = 17,
};

enum CameraStreamType : int32_t {
    CAMERA_STREAM_TYPE_H264 = 1,
    CAMERA_STREAM_TYPE_H265 = 2,
};

// The type and format are plain integers, so any number can arrive; ValidCameraParam checks them
// before an open.
struct CameraParam {
    std::string id;
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
    int32_t dataType = CAMERA_CAPTURE_TYPE_ANDROID;
    int32_t dataFormat = CAMERA_FRAME_TYPE_NV21;
};

struct CameraFpsRange {
    uint32_t min = 0;
    uint32_t max = 0;
};

struct CameraSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct CameraAbility {
    std::vector<CameraFpsRange> supportFpsRange;
    std::vector<CameraSize> supportSizes;
};

struct FrameCameraAbility : CameraAbility {
    std::vector<CameraFrameType> supportFormats;
};

struct StreamCameraAbility {
    std::map<CameraStreamType, CameraAbility> supportStreamTypes;
};

// The two flags say whether the ability next to them was filled in; without its flag an ability is
// not written to the JSON.
struct CameraInfoItem {
    std::string id;
    bool hasFrameAbility = false;
    FrameCameraAbility frameAbility;
    bool hasStreamAbility = false;
    StreamCameraAbility streamAbility;
    std::map<std::string, std::string> extendInfos;
};

std::string ConvertCameraFrameTypeToString(CameraFrameType type);
std::string ConvertCameraStreamTypeToString(CameraStreamType type);
std::string ConvertCameraAbilityToString(CameraAbility ability);
std::string ConvertFrameCameraAbilityToString(FrameCameraAbility ability);
std::string ConvertStreamCameraAbilityToString(StreamCameraAbility ability);
std::string ConvertExtendInfoToString(std::map<std::string, std::string> infos);
std::string ConvertCameraInfoToString(CameraInfoItem item);
std::string ConvertCameraInfoToString(std::vector<CameraInfoItem> items);

}  // namespace Pelix
