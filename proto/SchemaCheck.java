import cloud.zentrik.proto.ControlProtos;
import cloud.zentrik.proto.VideoProtos;

/**
 * Builds with the generated Java classes the messages whose bytes the native
 * schema test pins, and exits non-zero when an encoding differs.
 */
public final class SchemaCheck {
  private static int failures = 0;

  private static String hex(byte[] bytes) {
    StringBuilder out = new StringBuilder();
    for (byte b : bytes) {
      if (out.length() > 0) out.append(' ');
      out.append(String.format("%02X", b & 0xFF));
    }
    return out.toString();
  }

  private static void expect(String what, byte[] actual, String expected) {
    String got = hex(actual);
    if (!got.equals(expected)) {
      System.out.println("FAIL " + what + ": " + got + " != " + expected);
      failures++;
    }
  }

  public static void main(String[] args) throws Exception {
    ControlProtos.Register register = ControlProtos.Register.newBuilder()
        .setClientId("a")
        .setName("c")
        .addSubscriptions(
            ControlProtos.Register.Subscription.newBuilder().setName("d").setFormat("e"))
        .build();
    expect("Register", register.toByteArray(), "0A 01 61 1A 01 63 2A 06 0A 01 64 12 01 65");

    ControlProtos.Signal ack = ControlProtos.Signal.newBuilder()
        .setRegisterAck(ControlProtos.RegisterAck.getDefaultInstance())
        .build();
    expect("RegisterAck signal", ack.toByteArray(), "E2 01 00");
    if (ControlProtos.Signal.parseFrom(ack.toByteArray()).getPayloadCase()
        != ControlProtos.Signal.PayloadCase.REGISTER_ACK) {
      System.out.println("FAIL RegisterAck payload case");
      failures++;
    }

    ControlProtos.VideoParams params =
        ControlProtos.VideoParams.newBuilder().setEncryptionEnabled(true).build();
    expect("VideoParams", params.toByteArray(), "80 01 01");

    VideoProtos.VideoCustomData data =
        VideoProtos.VideoCustomData.newBuilder().setReferenceFrameId(7).setFlags(1).build();
    expect("VideoCustomData", data.toByteArray(), "08 07 10 01");
    VideoProtos.VideoCustomData none =
        VideoProtos.VideoCustomData.newBuilder().setReferenceFrameId(0xFFFFFFFF).build();
    expect("VideoCustomData none", none.toByteArray(), "08 FF FF FF FF 0F");

    if (failures != 0) System.exit(1);
    System.out.println("schema check passed");
  }
}
