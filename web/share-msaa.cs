// Microsoft Active Accessibility search over one Chrome window, used by
// share-connect.ps1 when UI Automation does not expose a control. Compiled
// by Windows PowerShell (Add-Type) against System.dll and Accessibility.dll.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using Accessibility;

public sealed class KorvoAccessibleNode
{
    public IAccessible Accessible;
    public object ChildId;

    public KorvoAccessibleNode(IAccessible accessible, object childId)
    {
        Accessible = accessible;
        ChildId = childId;
    }

    public string Name
    {
        get { try { return Accessible.get_accName(ChildId) ?? ""; } catch { return ""; } }
    }

    public string Value
    {
        get { try { return Accessible.get_accValue(ChildId) ?? ""; } catch { return ""; } }
    }

    public int Role
    {
        get
        {
            try
            {
                object role = Accessible.get_accRole(ChildId);
                return role is int ? (int)role : 0;
            }
            catch { return 0; }
        }
    }

    public int State
    {
        get
        {
            try
            {
                object state = Accessible.get_accState(ChildId);
                return state is int ? (int)state : 0x8001;
            }
            catch { return 0x8001; }
        }
    }

    public void SetValue(string value)
    {
        Accessible.set_accValue(ChildId, value);
        if (Value != value)
        {
            throw new InvalidOperationException("Field verification failed");
        }
    }

    public void Press()
    {
        Accessible.accDoDefaultAction(ChildId);
    }
}

public static class KorvoAccessible
{
    private const int ObjidClient = unchecked((int)0xFFFFFFFC);
    private const int StateUnavailable = 0x1;
    private const int StateInvisible = 0x8000;
    private const int MaxChildren = 2048;
    private const int MaxDepth = 40;
    private const int MaxVisited = 14000;
    private static readonly Guid IidAccessible = new Guid("618736E0-3C3D-11CF-810C-00AA00389B71");

    private static readonly int[] ChoiceRoles = { 46, 47, 43, 56, 57, 62 };

    private delegate bool EnumChildProc(IntPtr hwnd, IntPtr lParam);

    [DllImport("user32.dll")]
    private static extern bool EnumChildWindows(IntPtr parent, EnumChildProc callback, IntPtr lParam);

    [DllImport("user32.dll")]
    private static extern bool IsWindowVisible(IntPtr hwnd);

    [DllImport("user32.dll", CharSet = CharSet.Unicode)]
    private static extern int GetClassName(IntPtr hwnd, StringBuilder name, int capacity);

    [DllImport("oleacc.dll")]
    private static extern int AccessibleObjectFromWindow(IntPtr hwnd, int objectId, ref Guid iid,
        [MarshalAs(UnmanagedType.Interface)] out object accessible);

    [DllImport("oleacc.dll")]
    private static extern int AccessibleChildren(IAccessible container, int start, int count,
        [Out] object[] children, out int obtained);

    private static bool RoleFits(string kind, int role)
    {
        if (kind == "edit") return role == 42;
        if (kind == "choice") return Array.IndexOf(ChoiceRoles, role) >= 0;
        if (kind == "action") return role == 12 || Array.IndexOf(ChoiceRoles, role) >= 0;
        return false;
    }

    private static bool Matches(KorvoAccessibleNode node, string[] names, string kind)
    {
        int state = node.State;
        if ((state & StateUnavailable) != 0 || (state & StateInvisible) != 0) return false;
        if (Array.IndexOf(names, node.Name) < 0) return false;
        return RoleFits(kind, node.Role);
    }

    private static IAccessible ClientObject(IntPtr hwnd)
    {
        Guid iid = IidAccessible;
        object accessible;
        if (AccessibleObjectFromWindow(hwnd, ObjidClient, ref iid, out accessible) != 0) return null;
        return accessible as IAccessible;
    }

    private static List<IAccessible> Roots(IntPtr window)
    {
        var roots = new List<IAccessible>();
        EnumChildWindows(window, delegate (IntPtr child, IntPtr unused)
        {
            if (!IsWindowVisible(child)) return true;
            var name = new StringBuilder(256);
            GetClassName(child, name, name.Capacity);
            if (name.ToString() == "Chrome_RenderWidgetHostHWND")
            {
                IAccessible root = ClientObject(child);
                if (root != null) roots.Add(root);
            }
            return true;
        }, IntPtr.Zero);
        if (roots.Count == 0)
        {
            IAccessible own = ClientObject(window);
            if (own != null) roots.Add(own);
        }
        return roots;
    }

    // Depth first, children in order; the first node that fits wins.
    private static KorvoAccessibleNode Walk(KorvoAccessibleNode node, int depth, string[] names, string kind,
        ref int visited)
    {
        if (visited >= MaxVisited) return null;
        visited++;
        try
        {
            if (Matches(node, names, kind)) return node;
        }
        catch { }
        if (depth >= MaxDepth || !(node.ChildId is int) || (int)node.ChildId != 0) return null;
        object[] children;
        try
        {
            int count = Math.Min(node.Accessible.accChildCount, MaxChildren);
            if (count <= 0) return null;
            children = new object[count];
            int obtained;
            if (AccessibleChildren(node.Accessible, 0, count, children, out obtained) != 0) return null;
            if (obtained < count) Array.Resize(ref children, obtained);
        }
        catch { return null; }
        foreach (object child in children)
        {
            if (visited >= MaxVisited) return null;
            KorvoAccessibleNode next = null;
            try
            {
                var accessible = child as IAccessible;
                if (accessible != null)
                {
                    next = new KorvoAccessibleNode(accessible, 0);
                }
                else if (child is int)
                {
                    object inner = null;
                    try { inner = node.Accessible.get_accChild(child); } catch { }
                    var innerAccessible = inner as IAccessible;
                    next = innerAccessible != null
                        ? new KorvoAccessibleNode(innerAccessible, 0)
                        : new KorvoAccessibleNode(node.Accessible, child);
                }
            }
            catch { next = null; }
            if (next == null) continue;
            KorvoAccessibleNode found = Walk(next, depth + 1, names, kind, ref visited);
            if (found != null) return found;
        }
        return null;
    }

    // The first visible, available node of the target window whose name is
    // one of `names` and whose role fits `kind` ("edit", "choice" or
    // "action"); null when there is none.
    public static KorvoAccessibleNode Find(IntPtr window, string[] names, string kind)
    {
        int visited = 0;
        foreach (IAccessible root in Roots(window))
        {
            KorvoAccessibleNode found = Walk(new KorvoAccessibleNode(root, 0), 0, names, kind, ref visited);
            if (found != null) return found;
            if (visited >= MaxVisited) break;
        }
        return null;
    }
}
