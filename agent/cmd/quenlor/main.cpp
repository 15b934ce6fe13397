#include "agent/cmd/quenlor/entry.h"

int main(int argc, char** argv) { return quenlor::cmd::Main(argc, argv); }
