#pragma once
// Trace ids and fault events of the device SDK: trace ids of the platform
// trace service carried as text and turned into chain ids, fault events and
// diagnostic lines sent to the Java host's reporting classes.

#include <jni.h>
#include <stdint.h>
#include <zutrace.h>

// Log ids of the system's own PLogD lines.
constexpr int kPlogFirstPacketRecv = 10019;
constexpr int kPlogConnError = 10020;
constexpr int kPlogFirstPacketSend = 10023;

extern "C" {

// Ids and texts that these return are the caller's, released with free.
TraceId* ZuTraceWrapperBegin(const char* name);
void ZutraceWrapperStart(const TraceId* id);
void ZutraceWrapperEnd();
TraceId* ZutraceWrapperSetFromString(TraceId* id, const char* text);
char* ZutraceWrapperToString(TraceId* id);
void ZutraceWrapperCreateSpan(TraceId* id);
uint64_t ZutraceWrapperGetChainid(const TraceId* id);

// Keeps the VM and the reporting classes; until it has run with an
// environment the reporters and PLogD do nothing.
void ZueventInit(JNIEnv* env);
void ZueventAudioReportError(int a, int b);
void ZueventCameraReportError(int a, int b, int c);
void ZueventConnReportConnError(int a, int b, int c);
void ZueventConnReportPackageError(int a, int b);
void PLogD(int logId, const TraceId* trace, const char* text);

}  // extern "C"

// The calling thread's environment; *attached is set when this attached it.
JNIEnv* ZueventGetEnv(bool* attached);
void PLogDCallJava(JNIEnv* env, int logId, const char* text);
