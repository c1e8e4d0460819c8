package com.brontel.android.libraries.zentrik.framework;

import cloud.zentrik.proto.ControlProtos.Back;
import cloud.zentrik.proto.ControlProtos.Key;
import cloud.zentrik.proto.ControlProtos.KeyKind;
import cloud.zentrik.proto.ControlProtos.Orientation;
import cloud.zentrik.proto.ControlProtos.Ping;
import cloud.zentrik.proto.ControlProtos.Shutdown;
import cloud.zentrik.proto.ControlProtos.ShutdownKind;
import cloud.zentrik.proto.ControlProtos.Signal;
import cloud.zentrik.proto.ControlProtos.Touch;
import cloud.zentrik.proto.ControlProtos.TouchKind;

/**
 * Builds the {@code Signal}s a client commonly sends on the control channel. Any other {@code
 * Signal} can be built with the generated classes and sent the same way.
 */
public final class Signals {
  private Signals() {}

  /** One touch pointer: its id and its position in screen pixels. */
  public static Touch.Pointer pointer(int pointerId, float x, float y) {
    return Touch.Pointer.newBuilder().setNumber1(pointerId).setReal2(x).setReal3(y).build();
  }

  /** A touch event with the given pointers. */
  public static Signal touch(TouchKind kind, Touch.Pointer... pointers) {
    Touch.Builder touch = Touch.newBuilder().setKind(kind);
    for (Touch.Pointer pointer : pointers) {
      touch.addPointers(pointer);
    }
    return Signal.newBuilder().setTouch(touch).build();
  }

  /** A single-pointer touch event (pointer id 0). */
  public static Signal touch(TouchKind kind, float x, float y) {
    return touch(kind, pointer(0, x, y));
  }

  /** A key event; {@code text} is the key's text (may be empty). */
  public static Signal key(KeyKind kind, String text) {
    return Signal.newBuilder().setKey(Key.newBuilder().setKind(kind).setText2(text)).build();
  }

  /** The back button. */
  public static Signal back() {
    return Signal.newBuilder().setBack(Back.getDefaultInstance()).build();
  }

  /** A change of the screen orientation. */
  public static Signal orientation(int orientation) {
    return Signal.newBuilder()
        .setOrientation(Orientation.newBuilder().setNumber1(orientation))
        .build();
  }

  /** A ping carrying {@code value}. */
  public static Signal ping(long value) {
    return Signal.newBuilder().setPing(Ping.newBuilder().setNumber1(value)).build();
  }

  /** Ends the session. */
  public static Signal shutdown(ShutdownKind kind) {
    return Signal.newBuilder().setShutdown(Shutdown.newBuilder().setKind(kind)).build();
  }
}
