package com.brontel.android.libraries.zentrik.framework;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Plays a session whose server refuses (nothing listens on either port, so every run ends at once
 * with {@link VideoPlayer#ERROR_RECEIVE_FAILED}) under the restart policy its arguments give, for
 * a while; then prints "restarts N cpu_us M": the restarts announced and the CPU time of the
 * playing thread, and closes the session. The native lines go to the standard error stream.
 *
 * <p>Arguments: max restarts, initial back-off in ms, run time in ms.
 */
public final class RestartProbe {
  private RestartProbe() {}

  public static void main(String[] args) throws Exception {
    RestartPolicy policy = RestartPolicy.afterErrors(Integer.parseInt(args[0]),
        Long.parseLong(args[1]), VideoPlayer.ERROR_RECEIVE_FAILED);
    long runMs = Long.parseLong(args[2]);
    AtomicReference<Thread> playing = new AtomicReference<>();
    ExecutorService video = Executors.newSingleThreadExecutor(task -> {
      Thread thread = new Thread(task, "probe-video");
      playing.set(thread);
      return thread;
    });
    ExecutorService events = Executors.newSingleThreadExecutor();
    AtomicInteger restarts = new AtomicInteger();
    SessionConfig config = SessionConfig.builder()
                               .videoPort(TestSetup.unusedUdpPort())
                               .controlPort(TestSetup.unusedUdpPort())
                               .key(TestSetup.KEY)
                               .restartPolicy(policy)
                               .build();
    try (Session session = new Session(config)) {
      session.setListener(new SessionListener() {
        @Override
        public void onRestarting(int error, int restart, long delayMs) {
          restarts.incrementAndGet();
        }
      }, events);
      session.start(video);
      Thread.sleep(runMs);
      ThreadMXBean threads = ManagementFactory.getThreadMXBean();
      long cpuNanos = threads.getThreadCpuTime(playing.get().getId());
      // Events still queued when the count is read are counted too.
      events.submit(() -> {}).get(10, TimeUnit.SECONDS);
      System.out.println("restarts " + restarts.get() + " cpu_us " + cpuNanos / 1000);
    } finally {
      video.shutdown();
      events.shutdown();
    }
  }
}
