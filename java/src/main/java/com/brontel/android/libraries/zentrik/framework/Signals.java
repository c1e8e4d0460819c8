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

  /**
   * One touch pointer.
   *
   * @param pointerId the pointer's id, the same for one finger through a gesture
   * @param x horizontal position in screen pixels
   * @param y vertical position in screen pixels
   * @return the pointer
   */
  public static Touch.Pointer pointer(int pointerId, float x, float y) {
    return Touch.Pointer.newBuilder().setNumber1(pointerId).setReal2(x).setReal3(y).build();
  }

  /**
   * A touch event.
   *
   * @param kind down, move, up and so on
   * @param pointers every pointer touching
   * @return the signal
   */
  public static Signal touch(TouchKind kind, Touch.Pointer... pointers) {
    Touch.Builder touch = Touch.newBuilder().setKind(kind);
    for (Touch.Pointer pointer : pointers) {
      touch.addPointers(pointer);
    }
    return Signal.newBuilder().setTouch(touch).build();
  }

  /**
   * A touch event of one pointer (id 0).
   *
   * @param kind down, move, up and so on
   * @param x horizontal position in screen pixels
   * @param y vertical position in screen pixels
   * @return the signal
   */
  public static Signal touch(TouchKind kind, float x, float y) {
    return touch(kind, pointer(0, x, y));
  }

  /**
   * A key event.
   *
   * @param kind text, down, up and so on
   * @param text the key's text, may be empty
   * @return the signal
   */
  public static Signal key(KeyKind kind, String text) {
    return Signal.newBuilder().setKey(Key.newBuilder().setKind(kind).setText2(text)).build();
  }

  /** {@return a press of the back button} */
  public static Signal back() {
    return Signal.newBuilder().setBack(Back.getDefaultInstance()).build();
  }

  /**
   * A change of the screen orientation.
   *
   * @param orientation the new orientation, as the server's application numbers them
   * @return the signal
   */
  public static Signal orientation(int orientation) {
    return Signal.newBuilder()
        .setOrientation(Orientation.newBuilder().setNumber1(orientation))
        .build();
  }

  /**
   * A ping.
   *
   * @param value a number the server may echo
   * @return the signal
   */
  public static Signal ping(long value) {
    return Signal.newBuilder().setPing(Ping.newBuilder().setNumber1(value)).build();
  }

  /**
   * The client's end of the session.
   *
   * @param kind why the client ends it
   * @return the signal
   */
  public static Signal shutdown(ShutdownKind kind) {
    return Signal.newBuilder().setShutdown(Shutdown.newBuilder().setKind(kind)).build();
  }
}
