// The Java producer of the frame source under a real VM.
#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

#include "FrameConsumer.h"
#include "TestJavaVm.h"
#include "qmt_share_memory.h"

namespace {

// Calls the Java class's native PutYUVFrame in a running VM and reads the frame back through a
// FrameConsumer, then checks the refusals at the JNI boundary. The network namespace is split off
// during static initialization, before the test binds a socket, because abstract names are scoped
// to it; the test still runs if that fails.
const bool own_namespace = unshare(CLONE_NEWNET) == 0;

std::vector<uint8_t> frame_of(int w, int h, uint8_t seed) {
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
    return f;
}

TEST(FrameSourceJava, java_producer_puts_frames_and_short_arrays_are_refused) {
    (void)own_namespace;
    JNIEnv* env = test_jvm::Start(FS_JAVA_CLASSES);
    jclass cls = env->FindClass("net/qmt/qmtp3/MobileVideoDatasource");
    ASSERT_NE(nullptr, cls);
    jstring lib = env->NewStringUTF(FS_LIBRARY);
    env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "load", "(Ljava/lang/String;)V"), lib);
    ASSERT_FALSE(env->ExceptionCheck());
    env->DeleteLocalRef(lib);
    jmethodID put_frame = env->GetStaticMethodID(cls, "PutYUVFrame", "(IIII[BI)I");
    ASSERT_NE(nullptr, put_frame);
    // Every call checked, as the VM wants.
    auto call = [&](jint index, jbyteArray data, jint len) {
        jint r = env->CallStaticIntMethod(cls, put_frame, index, 1, 320, 240, data, len);
        EXPECT_FALSE(env->ExceptionCheck());
        return r;
    };
    auto f = frame_of(320, 240, 3);
    jbyteArray arr = env->NewByteArray(static_cast<jsize>(f.size()));
    env->SetByteArrayRegion(arr, 0, static_cast<jsize>(f.size()), reinterpret_cast<const jbyte*>(f.data()));
    // 320x240 makes 115200 bytes. This first frame also binds the socket, so it must come before
    // Connect.
    EXPECT_EQ(0, call(6, arr, static_cast<jint>(f.size())));
    FrameConsumer c;
    ASSERT_TRUE(c.Connect(6));
    std::vector<uint8_t> got;
    int format;
    ASSERT_TRUE(c.Read(&got, &format));
    EXPECT_EQ(f, got);
    jbyteArray small = env->NewByteArray(100);
    // The length suits the region, so -7 can only come from the comparison with the array's 100
    // bytes.
    EXPECT_EQ(-7, call(6, small, static_cast<jint>(f.size())));
    // Null is tested before the length, hence -5 and not -7.
    EXPECT_EQ(-5, call(6, nullptr, 10));
    // The array passes the JNI checks; the index is refused further down.
    EXPECT_EQ(-2, call(16, arr, static_cast<jint>(f.size())));
    env->DeleteLocalRef(small);
    env->DeleteLocalRef(arr);
    EXPECT_EQ(0, NativePutdataToShareMemory(6, 0, 0, 0, nullptr, 0));
    EXPECT_EQ(std::string::npos, test_jvm::Output().find("WARNING")) << test_jvm::Output();
}

}  // namespace
