package com.brontel.android.libraries.zentrik.framework;

import cloud.zentrik.proto.ControlProtos.VideoParams;
import java.util.Objects;

/**
 * Everything a {@link Session} needs: the server's address (a dotted IPv4 address or a host name),
 * its video port and its control port (two different ports: the server's video and control peers
 * each listen on their own), the client id, the session's key, the video parameters, the control
 * channel's time-outs, how long a network change waits for the video, and the restart policy.
 * Immutable.
 *
 * <pre>{@code
 * SessionConfig config = SessionConfig.builder()
 *     .address("stream.example.com").videoPort(3392).controlPort(3393).key(sessionKey).build();
 * }</pre>
 */
public final class SessionConfig {
  /** The video peer's usual port. */
  public static final int DEFAULT_VIDEO_PORT = 3392;
  /** The control peer's usual port. */
  public static final int DEFAULT_CONTROL_PORT = 3393;
  /** How long a network change waits for the video on the new socket unless set, in ms. */
  public static final int DEFAULT_NETWORK_CHANGE_TIMEOUT_MS = 1000;

  private final ConnectionConfig video;
  private final ConnectionConfig control;
  private final VideoParams videoParams;
  private final int handshakeTimeoutMs;
  private final int receiveTimeoutMs;
  private final int networkChangeTimeoutMs;
  private final RestartPolicy restartPolicy;

  private SessionConfig(Builder b) {
    ConnectionConfig.Builder base =
        ConnectionConfig.builder().address(b.address).clientId(b.clientId).key(b.key);
    video = base.port(b.videoPort).build();
    control = base.port(b.controlPort).build();
    videoParams = b.videoParams;
    handshakeTimeoutMs = b.handshakeTimeoutMs;
    receiveTimeoutMs = b.receiveTimeoutMs;
    networkChangeTimeoutMs = b.networkChangeTimeoutMs;
    restartPolicy = b.restartPolicy;
  }

  /**
   * A builder with the defaults: address 127.0.0.1, ports 3392 and 3393, the default client id,
   * sealed video with every other parameter at its default, the control channel's default
   * time-outs and no restarts. The key has no default.
   *
   * @return a new builder
   */
  public static Builder builder() {
    return new Builder();
  }

  /**
   * What the session's {@link VideoPlayer} connects to. The address is the text given to the
   * builder: a host name stays a name here, and the session resolves it.
   *
   * @return the address, the video port, the client id and the key
   */
  public ConnectionConfig video() {
    return video;
  }

  /**
   * What the session's {@link ControlStreamer} connects to.
   *
   * @return the address, the control port, the client id and the key
   */
  public ConnectionConfig control() {
    return control;
  }

  /**
   * The video parameters.
   *
   * @return the parameters every video run uses
   */
  public VideoParams videoParams() {
    return videoParams;
  }

  /**
   * The longest time a control registration may take.
   *
   * @return the time in ms; -1: no limit
   */
  public int handshakeTimeoutMs() {
    return handshakeTimeoutMs;
  }

  /**
   * The time-out of each receive of a control registration.
   *
   * @return the time in ms
   */
  public int receiveTimeoutMs() {
    return receiveTimeoutMs;
  }

  /**
   * How long {@link Session#networkChanged()} waits for the first valid video datagram on the new
   * socket; without one by then the server did not follow, and the session ends the video run
   * with {@link VideoPlayer#ERROR_NOT_FOLLOWED}.
   *
   * @return the time in ms, counted from the call
   */
  public int networkChangeTimeoutMs() {
    return networkChangeTimeoutMs;
  }

  /**
   * When the video starts again by itself.
   *
   * @return the policy; {@link RestartPolicy#NONE} unless set
   */
  public RestartPolicy restartPolicy() {
    return restartPolicy;
  }

  /**
   * A builder starting from this configuration.
   *
   * @return a new builder with every value of this one
   */
  public Builder toBuilder() {
    return new Builder()
        .address(video.address())
        .videoPort(video.port())
        .controlPort(control.port())
        .clientId(video.clientId())
        .key(video.key())
        .videoParams(videoParams)
        .handshakeTimeoutMs(handshakeTimeoutMs)
        .receiveTimeoutMs(receiveTimeoutMs)
        .networkChangeTimeoutMs(networkChangeTimeoutMs)
        .restartPolicy(restartPolicy);
  }

  @Override
  public String toString() {
    // The key is a secret: never in logs.
    return "SessionConfig{" + video.address() + ", video port " + video.port() + ", control port "
        + control.port() + ", clientId=" + video.clientId() + ", " + restartPolicy + "}";
  }

  /** Builds a {@link SessionConfig}. */
  public static final class Builder {
    private String address = ConnectionConfig.DEFAULT_ADDRESS;
    private int videoPort = DEFAULT_VIDEO_PORT;
    private int controlPort = DEFAULT_CONTROL_PORT;
    private String clientId = ConnectionConfig.DEFAULT_CLIENT_ID;
    private String key = "";
    private VideoParams videoParams =
        VideoParamsDefaults.builder().setEncryptionEnabled(true).build();
    private int handshakeTimeoutMs = ControlStreamer.DEFAULT_HANDSHAKE_TIMEOUT_MS;
    private int receiveTimeoutMs = ControlStreamer.DEFAULT_RECEIVE_TIMEOUT_MS;
    private int networkChangeTimeoutMs = DEFAULT_NETWORK_CHANGE_TIMEOUT_MS;
    private RestartPolicy restartPolicy = RestartPolicy.NONE;

    private Builder() {}

    /**
     * Sets the server's address: a dotted IPv4 address, or a host name, which the session resolves
     * to an IPv4 address when it starts (and before each restart) and again at each {@link
     * Session#networkChanged()}, off the caller's thread.
     *
     * @param address a dotted IPv4 address such as {@code 10.0.0.5}, or a host name such as {@code
     *     stream.example.com} or {@code localhost}
     * @return this builder
     * @throws IllegalArgumentException for text that is neither
     */
    public Builder address(String address) {
      this.address = ServerAddress.check(Objects.requireNonNull(address, "address"));
      return this;
    }

    /**
     * Sets the port of the server's video peer.
     *
     * @param port 0 to 65535
     * @return this builder
     * @throws IllegalArgumentException for a port outside 0 to 65535
     */
    public Builder videoPort(int port) {
      this.videoPort = checkPort(port);
      return this;
    }

    /**
     * Sets the port of the server's control peer.
     *
     * @param port 0 to 65535
     * @return this builder
     * @throws IllegalArgumentException for a port outside 0 to 65535
     */
    public Builder controlPort(int port) {
      this.controlPort = checkPort(port);
      return this;
    }

    /**
     * Sets the client id both channels register with.
     *
     * @param clientId the id the server expects
     * @return this builder
     */
    public Builder clientId(String clientId) {
      this.clientId = Objects.requireNonNull(clientId, "clientId");
      return this;
    }

    /**
     * Sets the session's key, made for this session alone (see {@link
     * ConnectionConfig#randomKey(int)}) and handed to the server over a channel you trust.
     *
     * @param key 32 or 64 hexadecimal digits
     * @return this builder
     * @throws IllegalArgumentException for any other text
     */
    public Builder key(String key) {
      Objects.requireNonNull(key, "key");
      if ((key.length() != 32 && key.length() != 64)
          || !key.chars().allMatch(
              c -> (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        throw new IllegalArgumentException("the key must be 32 or 64 hexadecimal digits");
      }
      this.key = key;
      return this;
    }

    /**
     * Sets the video parameters, best built from {@link VideoParamsDefaults#builder()}.
     *
     * @param params the parameters of every video run
     * @return this builder
     * @throws IllegalArgumentException for parameters the native player cannot run with
     */
    public Builder videoParams(VideoParams params) {
      VideoParamsDefaults.validate(Objects.requireNonNull(params, "params"));
      this.videoParams = params;
      return this;
    }

    /**
     * Sets the longest time a control registration may take.
     *
     * @param timeoutMs the time in ms; -1: no limit
     * @return this builder
     */
    public Builder handshakeTimeoutMs(int timeoutMs) {
      this.handshakeTimeoutMs = timeoutMs;
      return this;
    }

    /**
     * Sets the time-out of each receive of a control registration; the registration is sent again
     * after each.
     *
     * @param timeoutMs the time in ms
     * @return this builder
     */
    public Builder receiveTimeoutMs(int timeoutMs) {
      this.receiveTimeoutMs = timeoutMs;
      return this;
    }

    /**
     * Sets how long {@link Session#networkChanged()} waits for the video to arrive on the new
     * socket before it takes the server for one that did not follow.
     *
     * @param timeoutMs the time in ms, 1 or more (default 1000)
     * @return this builder
     * @throws IllegalArgumentException for less than 1
     */
    public Builder networkChangeTimeoutMs(int timeoutMs) {
      if (timeoutMs < 1) {
        throw new IllegalArgumentException("the network change time-out must be 1 ms or more: "
            + timeoutMs);
      }
      this.networkChangeTimeoutMs = timeoutMs;
      return this;
    }

    /**
     * Sets when the video starts again by itself.
     *
     * @param policy the policy; {@link RestartPolicy#NONE} never restarts
     * @return this builder
     */
    public Builder restartPolicy(RestartPolicy policy) {
      this.restartPolicy = Objects.requireNonNull(policy, "policy");
      return this;
    }

    /**
     * Builds the configuration.
     *
     * @return the configuration
     * @throws IllegalStateException when no key was set
     */
    public SessionConfig build() {
      if (key.isEmpty()) {
        throw new IllegalStateException("a session needs its key");
      }
      return new SessionConfig(this);
    }

    private static int checkPort(int port) {
      if (port < 0 || port > 65535) {
        throw new IllegalArgumentException("port outside 0..65535: " + port);
      }
      return port;
    }
  }
}
