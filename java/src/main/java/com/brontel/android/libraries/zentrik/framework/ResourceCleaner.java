package com.brontel.android.libraries.zentrik.framework;

import java.lang.ref.PhantomReference;
import java.lang.ref.ReferenceQueue;
import java.util.Collections;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * Runs an object's release action once the object has become unreachable, or earlier through
 * {@link Cleanable#clean()}, at most once either way: what {@code java.lang.ref.Cleaner} does,
 * built from phantom references, which every Android version has (the Cleaner came with API 33).
 *
 * <p>One daemon thread, started by the first registration, takes the references the garbage
 * collector enqueues and runs their actions. An action must not refer to its object, or the object
 * never becomes unreachable; exceptions thrown by an action are ignored, as the Cleaner ignores
 * them.
 */
final class ResourceCleaner {
  /** The registration of one object. */
  interface Cleanable {
    /** Runs the action now unless it has already run; the object is no longer watched. */
    void clean();
  }

  private static final ReferenceQueue<Object> QUEUE = new ReferenceQueue<>();
  // The references not yet cleaned: a phantom reference must stay reachable itself to be
  // enqueued.
  private static final Set<Watch> WATCHED = Collections.newSetFromMap(new ConcurrentHashMap<>());
  private static boolean started;

  private ResourceCleaner() {}

  /**
   * Watches {@code object}; {@code action} runs once it has become unreachable.
   *
   * @param object the object whose unreachability releases the resource
   * @param action releases it; must not refer to {@code object}
   * @return the registration, whose {@link Cleanable#clean()} runs the action at once
   */
  static Cleanable register(Object object, Runnable action) {
    Watch watch = new Watch(object, action);
    WATCHED.add(watch);
    startThread();
    return watch;
  }

  private static synchronized void startThread() {
    if (started) {
      return;
    }
    Thread thread = new Thread(ResourceCleaner::drain, "zentrik-cleaner");
    thread.setDaemon(true);
    thread.start();
    started = true;
  }

  private static void drain() {
    while (true) {
      try {
        ((Watch) QUEUE.remove()).clean();
      } catch (InterruptedException e) {
        // Nothing ends this thread: the process's exit does.
      } catch (Throwable t) {
        // An action's failure leaves the other registrations to their own.
      }
    }
  }

  private static final class Watch extends PhantomReference<Object> implements Cleanable {
    private final Runnable action;

    Watch(Object object, Runnable action) {
      super(object, QUEUE);
      this.action = action;
    }

    @Override
    public void clean() {
      if (WATCHED.remove(this)) {
        clear();
        action.run();
      }
    }
  }
}
