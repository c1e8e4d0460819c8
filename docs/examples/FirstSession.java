import cloud.zentrik.proto.ControlProtos.KeyKind;
import cloud.zentrik.proto.ControlProtos.TouchKind;
import com.brontel.android.libraries.zentrik.framework.ControlResult;
import com.brontel.android.libraries.zentrik.framework.Session;
import com.brontel.android.libraries.zentrik.framework.SessionConfig;
import com.brontel.android.libraries.zentrik.framework.SessionListener;
import com.brontel.android.libraries.zentrik.framework.Signals;
import com.brontel.android.libraries.zentrik.framework.VideoPlayer;
import com.brontel.android.libraries.zentrik.framework.VideoPlayerStats;
import java.io.BufferedReader;
import java.io.FileReader;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/** Usage: FirstSession ADDRESS VIDEO_PORT CONTROL_PORT KEY_FILE */
public final class FirstSession {
  public static void main(String[] args) throws Exception {
    // The session's key: made fresh for this session and handed over privately
    // (here: the file zentrik-server --key-out wrote).
    String key;
    try (BufferedReader reader = new BufferedReader(new FileReader(args[3]))) {
      key = reader.readLine().trim();
    }
    SessionConfig config = SessionConfig.builder()
        .address(args[0])                        // a dotted IPv4 address or a host name
        .videoPort(Integer.parseInt(args[1]))    // the server's video peer
        .controlPort(Integer.parseInt(args[2]))  // the server's control peer: another port
        .key(key)
        .build();                                // sealed video, first-frame rules on, no restarts

    ExecutorService video = Executors.newSingleThreadExecutor();     // plays the video
    ExecutorService events = Executors.newSingleThreadExecutor();    // runs the listener
    AtomicInteger frames = new AtomicInteger();
    CountDownLatch enough = new CountDownLatch(60);
    int status = 1;
    try (Session session = new Session(config)) {
      session.setListener(new SessionListener() {
        @Override public void onRegistered() { System.out.println("registered"); }
        @Override public void onFirstFrame() { System.out.println("first frame"); }
        @Override public void onFrozen() { System.out.println("frozen"); }
        @Override public void onResumed() { System.out.println("resumed"); }
        @Override public void onControlLost(ControlResult reason) {
          System.out.println("control lost: " + reason);
        }
        @Override public void onEnded(int error) {
          System.out.println("ended: " + VideoPlayer.errorName(error));
          while (enough.getCount() > 0) enough.countDown();
        }
      }, events);
      // Called on the video thread; the buffer is valid only during the call:
      // decode it (MediaCodec on Android) or copy it before returning.
      session.setFrameListener((frame, frameNumber) -> {
        frames.incrementAndGet();
        enough.countDown();
      });
      session.start(video);

      ControlResult sent = session.send(Signals.touch(TouchKind.TOUCH_KIND_DOWN, 120f, 80f));
      System.out.println("touch: " + sent);
      System.out.println("key: " + session.send(Signals.key(KeyKind.KEY_KIND_TEXT, "a")));

      enough.await(30, TimeUnit.SECONDS);
      VideoPlayerStats stats = session.videoStats();
      System.out.printf("%d frames, %.1f frames/s, %d freezes, loss %.1f %%%n", frames.get(),
          stats.framesPerSecond(), stats.freezeCount(), 100 * stats.lossRate());
      status = frames.get() >= 60 && sent == ControlResult.OK ? 0 : 1;
    } finally {                                  // close() above ended both channels
      video.shutdown();                          // their threads would keep the VM alive
      events.shutdown();
    }
    System.exit(status);
  }
}
