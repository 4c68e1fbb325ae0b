// The library under a VM without the host's classes and without the vendor
// library.
#include "CameraHandler.h"
#include "NativeCameraWrapper.h"
#include "TestJavaVm.h"

#include <gtest/gtest.h>

using namespace Pelix;

namespace {

TEST(CameraBare, loads_without_the_host_class_and_refuses_vendor_cameras) {
    JNIEnv* env = test_jvm::Start("/nonexistent");
    jint version = JNI_OnLoad(test_jvm::Vm(), nullptr);
    EXPECT_EQ(version, 0x10004);
    EXPECT_FALSE(env->ExceptionCheck());
    test_jvm::Load(env, CAMERA_LIBRARY);  // the VM's own load of it succeeds too

    // With no vendor library an open used to succeed and no frame ever came.
    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_1", [](const unsigned char*, int, int) { return 0; }));
    CameraParam p;
    p.id = "Camera_1";
    p.dataType = CAMERA_CAPTURE_TYPE_NATIVE;
    EXPECT_EQ(OpenCamera(p), -1);
    EXPECT_FALSE(CameraHandler::Instance()->HasNativeCamera());
    int status = 0;
    EXPECT_TRUE(NativeCameraWrapper::Instance()->QueryNativeCameraInfos(status).empty());
    EXPECT_EQ(status, -1);
    // A Java camera before the host registered its object: nobody to call.
    p.dataType = CAMERA_CAPTURE_TYPE_ANDROID;
    EXPECT_EQ(OpenCamera(p), -1);
    EXPECT_EQ(CloseCamera("Camera_1", CAMERA_CAPTURE_TYPE_ANDROID), -1);
    EXPECT_EQ(UpdateConfig("Camera_1", CAMERA_CAPTURE_TYPE_ANDROID, {{1, "a"}}), -1);
    // Vendor reports before the host registered its listener: nobody to tell.
    PELIXServiceAction text{PELIX_SERVICE_ACTION_TEXT, const_cast<char*>("hello"), 5};
    EXPECT_EQ(UpdateCameraStatus("3", 1, 5), -1);
    EXPECT_EQ(UpdateServiceAction("3", 1, &text), -1);
    EXPECT_EQ(test_jvm::Output().find("WARNING"), std::string::npos) << test_jvm::Output();
}

}  // namespace
