// The shim on macOS: the self-updater (Sparkle 2, loaded from the bundle's
// Frameworks folder), the Dock icon through the activation policy, and the
// application's active state. Objective-C++ with automatic reference counting
// (-fobjc-arc); the Linux build uses shim_linux.cpp instead.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#import <Sparkle/Sparkle.h>

#include "native/native_shim.h"

// Set only by sparkle_init and kept for the life of the process once the
// updater has started; empty outside an application bundle or after a failed start.
static SPUStandardUpdaterController* updater_controller = nil;

void sparkle_init(void) {
  @autoreleasepool {
    NSString* bundle_path = [[NSBundle mainBundle] bundlePath];
    if (![bundle_path hasSuffix:@".app"]) {
      NSLog(@"Sparkle: Not running from .app bundle, updater disabled");
      return;
    }
    // Assigning releases any controller stored before.
    updater_controller = [[SPUStandardUpdaterController alloc] initWithStartingUpdater:NO
                                                                       updaterDelegate:nil
                                                                    userDriverDelegate:nil];
    NSError* error = nil;
    if (![[updater_controller updater] startUpdater:&error]) {
      NSLog(@"Sparkle: Failed to start updater: %@", error);
      updater_controller = nil;
    }
  }
}

void sparkle_check_for_updates(void) {
  if (updater_controller != nil) [updater_controller checkForUpdates:nil];
}

void hub_set_dock_icon_visible(int visible) {
  void (^work)(void) = ^{
    NSApplication* app = [NSApplication sharedApplication];
    if (visible != 0) {
      [app setActivationPolicy:NSApplicationActivationPolicyRegular];
      [app activateIgnoringOtherApps:YES];
    } else {
      [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
    }
  };
  // On the main thread at once; from elsewhere later on the main thread, in call order.
  if ([NSThread isMainThread]) work();
  else dispatch_async(dispatch_get_main_queue(), work);
}

int hub_app_is_active(void) { return [[NSApplication sharedApplication] isActive] ? 1 : 0; }
