// A stand-in for the speech engine's library that loads and has every
// function the recognizer looks up, but reports another version: the loader
// must refuse it before calling anything else.
#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) const char* SherpaOnnxGetVersionStr()
{
    return "1.12.0";
}

#define PLIMO_STUB(name)                                                                                      \
    __attribute__((visibility("default"))) void* name()                                                      \
    {                                                                                                          \
        return nullptr;                                                                                        \
    }
PLIMO_STUB(SherpaOnnxCreateOfflineRecognizer)
PLIMO_STUB(SherpaOnnxDestroyOfflineRecognizer)
PLIMO_STUB(SherpaOnnxCreateOfflineStream)
PLIMO_STUB(SherpaOnnxDestroyOfflineStream)
PLIMO_STUB(SherpaOnnxAcceptWaveformOffline)
PLIMO_STUB(SherpaOnnxDecodeOfflineStream)
PLIMO_STUB(SherpaOnnxGetOfflineStreamResult)
PLIMO_STUB(SherpaOnnxDestroyOfflineRecognizerResult)
#undef PLIMO_STUB

} // extern "C"
