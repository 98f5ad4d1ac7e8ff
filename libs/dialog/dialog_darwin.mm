// The error box on macOS: an NSAlert run modally on the main thread.
//
// The source keeps to what AppKit and GNUstep's AppKit share, so that it can be
// compile-checked against GNUstep's headers on Linux. Where they differ:
// - GNUstep has no activation policies; AppKit needs the accessory policy for an
//   unbundled command-line tool to bring its window to the front.
// - The file is built without ARC (GNUstep's gcc runtime has none), so objects
//   are released by hand.

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include "dialog/dialog.h"

namespace {

// Texts that are not valid UTF-8 are read as Latin-1 instead of becoming nil,
// which would leave the box empty.
NSString* toNSString(const std::string& text) {
  NSString* string = [[NSString alloc] initWithBytes:text.data()
                                              length:text.size()
                                            encoding:NSUTF8StringEncoding];
  if (string == nil) {
    string = [[NSString alloc] initWithBytes:text.data()
                                      length:text.size()
                                    encoding:NSISOLatin1StringEncoding];
  }
  return [string autorelease];
}

}  // namespace

// Carries the texts to the main thread when Error is called from another one.
@interface InstallerErrorAlert : NSObject {
  NSString* title_;
  NSString* message_;
}
- (id)initWithTitle:(NSString*)title message:(NSString*)message;
- (void)show;
@end

@implementation InstallerErrorAlert

- (id)initWithTitle:(NSString*)title message:(NSString*)message {
  self = [super init];
  if (self != nil) {
    title_ = [title copy];
    message_ = [message copy];
  }
  return self;
}

- (void)dealloc {
  [title_ release];
  [message_ release];
  [super dealloc];
}

- (void)show {
  NSApplication* application = [NSApplication sharedApplication];
#ifndef GNUSTEP
  [application setActivationPolicy:NSApplicationActivationPolicyAccessory];
#endif
  [application activateIgnoringOtherApps:YES];

  NSAlert* alert = [[NSAlert alloc] init];
  if ([title_ length] > 0) {
    [[alert window] setTitle:title_];
  }
  [alert setMessageText:message_];
  [alert setIcon:[NSImage imageNamed:NSImageNameCaution]];
  [alert addButtonWithTitle:@"OK"];
  [alert runModal];  // which button closed the box is of no interest
  [alert release];
}

@end

namespace dialog {

common::Error Error(const std::string& title, const std::string& message) {
  @autoreleasepool {
    InstallerErrorAlert* alert = [[InstallerErrorAlert alloc] initWithTitle:toNSString(title)
                                                                    message:toNSString(message)];
    if ([NSThread isMainThread]) {
      [alert show];
    } else {
      [alert performSelectorOnMainThread:@selector(show) withObject:nil waitUntilDone:YES];
    }
    [alert release];
  }
  return {};
}

}  // namespace dialog
