#pragma once
// Whether the X screen has a compositing manager (the owner of its _NET_WM_CM_S<n> selection, as
// GTK decides it). Only with one does a transparent window show what lies below it; without one
// its empty parts are painted opaque over the screen.
namespace quorvane::capture {

// True also where there is no X display to ask (the synthetic source covers nothing).
bool screen_composited();

}  // namespace quorvane::capture
