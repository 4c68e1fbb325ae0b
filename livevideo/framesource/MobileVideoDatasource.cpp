// Java producer of the frame source: net/qmt/qmtp3/MobileVideoDatasource.
#include <jni.h>

#include "qmt_share_memory.h"

extern "C" JNIEXPORT jint JNICALL Java_net_qmt_qmtp3_MobileVideoDatasource_PutYUVFrame(
    JNIEnv* env, jobject, jint index, jint format, jint w, jint h, jbyteArray data, jint len) {
    if (data == nullptr) return -5;
    // len beyond the array would be read past its end.
    if (len < 0 || len > env->GetArrayLength(data)) return -7;
    jbyte* bytes = env->GetByteArrayElements(data, nullptr);
    if (bytes == nullptr) return -5;
    int result = NativePutdataToShareMemory(index, format, w, h, bytes, len);
    env->ReleaseByteArrayElements(data, bytes, 0);
    return result;
}
