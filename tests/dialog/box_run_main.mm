// Runs the macOS error box (libs/dialog/dialog_darwin.mm, linked as it is)
// under GNUstep's AppKit and says what it showed: once the box is up, a timer
// in the modal loop reads GNUstep's own window list and prints the box's
// window title, its texts and its buttons, each button with its centre in X
// screen coordinates; then, once dialog::Error has returned, what it
// returned, and a last line that shows the program went on.
//   box_run_main TITLE MESSAGE
// Every line goes to standard output, unbuffered, for
// tests/dialog/run_box_under_xvfb.sh to read while the box is open.

#import <AppKit/AppKit.h>

#include <cstdio>

#include "dialog/dialog.h"

@interface BoxInspector : NSObject {
  BOOL reported_;
}
- (void)inspect:(NSTimer*)timer;
@end

@implementation BoxInspector

- (void)report:(NSView*)view window:(NSWindow*)window {
  if ([view isKindOfClass:[NSButton class]]) {
    NSButton* button = (NSButton*)view;
    NSRect inWindow = [button convertRect:[button bounds] toView:nil];
    NSPoint centre = [window convertBaseToScreen:NSMakePoint(NSMidX(inWindow), NSMidY(inWindow))];
    // AppKit's screen origin is the bottom left corner, X's the top left.
    CGFloat screenHeight = [[window screen] frame].size.height;
    std::printf("button: %s at %d %d\n", [[button title] UTF8String], (int)centre.x, (int)(screenHeight - centre.y));
  } else if ([view isKindOfClass:[NSTextField class]]) {
    NSString* text = [(NSTextField*)view stringValue];
    if ([text length] > 0) std::printf("text: %s\n", [text UTF8String]);
  }
  for (NSView* subview in [view subviews]) [self report:subview window:window];
}

- (void)inspect:(NSTimer*)timer {
  NSWindow* box = [NSApp modalWindow];
  if (reported_ || box == nil || ![box isVisible]) return;
  reported_ = YES;
  std::printf("window: %s\n", [[box title] UTF8String]);
  [self report:[box contentView] window:box];
  std::printf("box shown\n");
  [timer invalidate];
}

@end

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TITLE MESSAGE\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  @autoreleasepool {
    [NSApplication sharedApplication];
    BoxInspector* inspector = [[[BoxInspector alloc] init] autorelease];
    [[NSRunLoop currentRunLoop] addTimer:[NSTimer timerWithTimeInterval:0.2 target:inspector
                                                               selector:@selector(inspect:) userInfo:nil repeats:YES]
                                 forMode:NSModalPanelRunLoopMode];
    common::Error err = dialog::Error(argv[1], argv[2]);
    std::printf("dialog::Error returned %s\n", err ? err.Text().c_str() : "no error");
  }
  std::printf("the program went on\n");
  return 0;
}
