package com.brontel.android.libraries.zentrik.framework;

import java.security.SecureRandom;
import java.util.Objects;

/**
 * Where the server is and who the client is: the values a {@link VideoPlayer} and a {@link
 * ControlStreamer} of one connection share. Immutable.
 *
 * <pre>{@code
 * ConnectionConfig config = ConnectionConfig.builder()
 *     .address("10.0.0.5").port(3392).key("000102030405060708090a0b0c0d0e0f").build();
 * }</pre>
 */
public final class ConnectionConfig {
  public static final String DEFAULT_ADDRESS = "127.0.0.1";
  public static final int DEFAULT_PORT = 3392;
  public static final String DEFAULT_CLIENT_ID = "123e4567-e89b-12d3-a456-426655440000";

  private static final SecureRandom RANDOM = new SecureRandom();

  private final String address;
  private final int port;
  private final String clientId;
  private final String key;

  private ConnectionConfig(Builder builder) {
    this.address = builder.address;
    this.port = builder.port;
    this.clientId = builder.clientId;
    this.key = builder.key;
  }

  public static Builder builder() {
    return new Builder();
  }

  /**
   * A fresh random key of {@code bits} (128 or 256) bits as hexadecimal text, from {@link
   * SecureRandom}. Use one per session: the sealed formats take their nonces from counters that
   * start again with every stream, so two sessions under one key repeat nonces, and a recording of
   * one session can be replayed into another.
   *
   * @throws IllegalArgumentException for any other size
   */
  public static String randomKey(int bits) {
    if (bits != 128 && bits != 256) {
      throw new IllegalArgumentException("key size must be 128 or 256 bits: " + bits);
    }
    byte[] key = new byte[bits / 8];
    RANDOM.nextBytes(key);
    StringBuilder text = new StringBuilder(key.length * 2);
    for (byte b : key) {
      text.append(Character.forDigit((b >> 4) & 0xF, 16)).append(Character.forDigit(b & 0xF, 16));
    }
    return text.toString();
  }

  /** The server's IPv4 address in dotted notation (no name is resolved). */
  public String address() {
    return address;
  }

  /** The server's UDP port. */
  public int port() {
    return port;
  }

  /** The client identifier sent in every registration. */
  public String clientId() {
    return clientId;
  }

  /**
   * The session's key as hexadecimal text (32 or 64 digits). It travels in the registration, in the
   * clear when the video stream's encryption is off.
   */
  public String key() {
    return key;
  }

  /** A builder starting from this configuration. */
  public Builder toBuilder() {
    return new Builder().address(address).port(port).clientId(clientId).key(key);
  }

  @Override
  public String toString() {
    // The key is a secret: never in logs.
    return "ConnectionConfig{" + address + ":" + port + ", clientId=" + clientId + "}";
  }

  public static final class Builder {
    private String address = DEFAULT_ADDRESS;
    private int port = DEFAULT_PORT;
    private String clientId = DEFAULT_CLIENT_ID;
    private String key = "";

    private Builder() {}

    public Builder address(String address) {
      this.address = Objects.requireNonNull(address, "address");
      return this;
    }

    public Builder port(int port) {
      if (port < 0 || port > 65535) {
        throw new IllegalArgumentException("port outside 0..65535: " + port);
      }
      this.port = port;
      return this;
    }

    public Builder clientId(String clientId) {
      this.clientId = Objects.requireNonNull(clientId, "clientId");
      return this;
    }

    public Builder key(String key) {
      this.key = Objects.requireNonNull(key, "key");
      return this;
    }

    /** A fresh random key for this session: {@link ConnectionConfig#randomKey(int)}. */
    public Builder randomKey(int bits) {
      this.key = ConnectionConfig.randomKey(bits);
      return this;
    }

    public ConnectionConfig build() {
      return new ConnectionConfig(this);
    }
  }
}
