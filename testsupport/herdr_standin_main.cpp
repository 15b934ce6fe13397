// The stand-in programs herdr, herdr-core and hc (herdr_standin.h), one
// program that tells them apart by the name it was started under.
#include "testsupport/herdr_standin.h"

int main(int, char**) { return 2; }
