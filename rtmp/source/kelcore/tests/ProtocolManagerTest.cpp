#include "ChunkTesting.h"
