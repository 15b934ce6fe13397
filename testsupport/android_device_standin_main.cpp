// The stand-in adb and emulator (android_device_standin.h), one program that
// tells them apart by the name it was started under.
#include "testsupport/android_device_standin.h"

int main(int argc, char** argv) { return quenlor::testsupport::AndroidDeviceProgram(argc, argv); }
