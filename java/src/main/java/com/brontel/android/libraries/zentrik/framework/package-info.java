/**
 * The Java side of the native client library: it plays a remote application's screen, streamed
 * as H.264 over UDP, and sends the user's input back.
 *
 * <h2>Where to start</h2>
 *
 * <p>Start at {@link com.brontel.android.libraries.zentrik.framework.Session}: one session with a
 * server, both of its channels under one key. Build its configuration with {@link
 * com.brontel.android.libraries.zentrik.framework.SessionConfig#builder()} (the server's address,
 * its video port and its control port, the session's key), hear what happens through a {@link
 * com.brontel.android.libraries.zentrik.framework.SessionListener}, take the frames with a {@link
 * com.brontel.android.libraries.zentrik.framework.FrameListener} (decode them, with {@code
 * MediaCodec} on Android, before it returns), and send input built by {@link
 * com.brontel.android.libraries.zentrik.framework.Signals}. A {@link
 * com.brontel.android.libraries.zentrik.framework.RestartPolicy} starts the video again after the
 * errors it names.
 *
 * <h2>When something goes wrong</h2>
 *
 * <p>Each {@link com.brontel.android.libraries.zentrik.framework.ControlResult} and each {@code
 * ERROR_} constant of {@link com.brontel.android.libraries.zentrik.framework.VideoPlayer} says
 * what to check; {@link com.brontel.android.libraries.zentrik.framework.VideoPlayerStats} and
 * {@link com.brontel.android.libraries.zentrik.framework.ControlStreamerStats} tell the cases
 * apart, and the native log (tag {@code native}, its lowest priority chosen with {@link
 * com.brontel.android.libraries.zentrik.framework.ZentrikLibrary#setLogPriority}) ends every run
 * and every registration with one line saying how it ended.
 *
 * <h2>The rest</h2>
 *
 * <ul>
 *   <li>{@link com.brontel.android.libraries.zentrik.framework.VideoPlayer} and {@link
 *       com.brontel.android.libraries.zentrik.framework.ControlStreamer}, each with a {@link
 *       com.brontel.android.libraries.zentrik.framework.ConnectionConfig}: the two channels on
 *       their own, for an app that drives them itself.
 *   <li>{@link com.brontel.android.libraries.zentrik.framework.VideoParamsDefaults}: every video
 *       parameter with its default, and the check that refuses values the player cannot run with.
 *   <li>{@link com.brontel.android.libraries.zentrik.framework.ZentrikLibrary} and {@link
 *       com.brontel.android.libraries.zentrik.framework.LogPriority}: loading the library, and how
 *       much it logs.
 *   <li>{@link com.brontel.android.libraries.zentrik.framework.NativeVideoPlayer} and {@link
 *       com.brontel.android.libraries.zentrik.framework.NativeControlStreamer}: the raw native
 *       methods under all of the above; an app has no need of them.
 * </ul>
 */
package com.brontel.android.libraries.zentrik.framework;
