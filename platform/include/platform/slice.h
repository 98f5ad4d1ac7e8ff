/* The slice of the executable being compiled, and which machines run it.

   A universal build compiles every source once per architecture, so the
   slice is the compiler's to say: an arm64 compile for Apple platforms makes
   the arm64 slice, which arm64 machines run natively and no other machine
   can; anything else makes an x86_64 slice, which Intel machines run, and
   arm64 ones too, translated, unless the executable has an arm64 slice beside
   it. The build adds what a compile cannot know (platform/CMakeLists.txt):
     PLATFORM_WITH_ARM64_SLICE     the executable has an arm64 slice;
     PLATFORM_STANDIN_ARM64_SLICE  on other systems, whose compiles are for
                                   the build machine, this build stands in
                                   for the arm64 slice.

   Preprocessor lines and comments only: the payload's assembly includes this
   file too, so that each slice carries the archives its machines need.

     PLATFORM_ARM64_SLICE     1 in the arm64 slice, 0 in an x86_64 one
     PLATFORM_SERVES_X86_64   1 where Intel machines run this slice
     PLATFORM_SERVES_ARM64    1 where arm64 machines run this slice */
#ifndef PLATFORM_SLICE_H
#define PLATFORM_SLICE_H

#if (defined(__APPLE__) && defined(__aarch64__)) || defined(PLATFORM_STANDIN_ARM64_SLICE)
#define PLATFORM_ARM64_SLICE 1
#define PLATFORM_SERVES_X86_64 0
#define PLATFORM_SERVES_ARM64 1
#elif defined(PLATFORM_WITH_ARM64_SLICE)
#define PLATFORM_ARM64_SLICE 0
#define PLATFORM_SERVES_X86_64 1
#define PLATFORM_SERVES_ARM64 0
#else
#define PLATFORM_ARM64_SLICE 0
#define PLATFORM_SERVES_X86_64 1
#define PLATFORM_SERVES_ARM64 1
#endif

#endif
