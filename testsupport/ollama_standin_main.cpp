// The stand-in local model server program: `--version`, and `serve` on
// OLLAMA_HOST with the models in OLLAMA_MODELS; the spec comes in flags.
#include <cstdio>

int main() { return 1; }
